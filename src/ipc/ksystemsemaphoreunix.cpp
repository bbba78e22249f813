#include "ksystemsemaphoreunix.h"

#include <runlib/runlib.h>

#include <QDir>
#include <QFile>
#include <QLockFile>

#include <sys/stat.h>
#include <unistd.h>

KSystemSemaphorePrivate::KSystemSemaphorePrivate(const QByteArray& key, int initialCount,
                                                 int accessMode)
    : m_key(key), m_initialCount(initialCount), m_accessMode(accessMode)
{
}

KSystemSemaphorePrivate::~KSystemSemaphorePrivate() = default;

QByteArray KSystemSemaphorePrivate::key() const
{
    return m_key;
}

int KSystemSemaphorePrivate::initialCount() const
{
    return m_initialCount;
}

int KSystemSemaphorePrivate::accessMode() const
{
    return m_accessMode;
}

namespace {

// A folder only this user may change: ours, a folder, no write bits for group or others.
bool privateFolder(const QByteArray& path)
{
    struct stat st;
    return ::lstat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

QString KSystemSemaphoreUnix::lockFolder()
{
    // In a folder other users may write to, anyone could create the lock file first and
    // hold every update of the project back. The per-user runtime folder is shared by all
    // of this user's hosts; without one, the folder lives in the host home.
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && runtime.startsWith('/') && privateFolder(runtime)) {
        return QDir::cleanPath(QFile::decodeName(runtime));
    }
    const QString folder = runlib::dirs::runtimeDir();
    return !folder.isEmpty() && privateFolder(QFile::encodeName(folder)) ? folder : QString();
}

QString KSystemSemaphoreUnix::lockFilePathFor(const QByteArray& key)
{
    // The key becomes part of a file name. A key that could name another directory or
    // file is refused (no lock file, every attempt fails) rather than letting it steer
    // where the lock file is created or removed.
    if (key.isEmpty() || key.contains('/') || key.contains('\0')) {
        return QString();
    }
    const QString folder = lockFolder();
    if (folder.isEmpty()) {
        return QString();
    }
    return QStringLiteral("%1/processlock_%2.lock").arg(folder, QString::fromLocal8Bit(key));
}

KSystemSemaphoreUnix::KSystemSemaphoreUnix(const QByteArray& key, int initialCount, int accessMode)
    : KSystemSemaphorePrivate(key, initialCount, accessMode), m_path(lockFilePathFor(key))
{
    // QLockFile keeps its default stale-lock time. A file older than that is only removed
    // when its native lock can be taken, so a live holder keeps its lock however long it
    // holds it; a file whose owner no longer runs is taken over by the next attempt.
    if (!m_path.isEmpty()) {
        m_lockFile = std::make_unique<QLockFile>(m_path);
    }
}

KSystemSemaphoreUnix::~KSystemSemaphoreUnix()
{
    if (m_lockFile && m_initialCount > 0 && m_lockFile->isLocked()) {
        m_lockFile->unlock();
    }
    m_lockFile.reset();
}

bool KSystemSemaphoreUnix::tryAcquire(int timeoutMs)
{
    if (!m_lockFile || m_lockFile->isLocked()) {
        return false;
    }
    return m_lockFile->tryLock(timeoutMs);
}

bool KSystemSemaphoreUnix::release(int count)
{
    if (!m_lockFile || m_initialCount < count) {
        return false;
    }
    if (m_lockFile->isLocked()) {
        m_lockFile->unlock();
    }
    return true;
}

bool KSystemSemaphoreUnix::isLocked() const
{
    return m_lockFile && m_lockFile->isLocked();
}

QString KSystemSemaphoreUnix::lockFilePath() const
{
    return m_path;
}
