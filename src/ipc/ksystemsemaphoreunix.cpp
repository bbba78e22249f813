#include "ksystemsemaphoreunix.h"

#include <runlib/runlib.h>

#include <QDir>
#include <QFile>
#include <QLockFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

QString KSystemSemaphoreUnix::lockFolder(QString* error)
{
    // In a folder other users may write to, anyone could create the lock file first and
    // hold every update of the project back. The per-user runtime folder is shared by all
    // of this user's hosts; without one, the folder lives in the host home.
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && runtime.startsWith('/') && privateFolder(runtime)) {
        return QDir::cleanPath(QFile::decodeName(runtime));
    }
    const QString folder = runlib::dirs::runtimeDir();
    const QByteArray native = QFile::encodeName(folder);
    // The host made the folder; made again here only to learn why it is missing.
    if (folder.isEmpty() || (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)) {
        if (error) {
            *error = QStringLiteral("cannot create the lock folder %1: %2")
                         .arg(folder, QString::fromLocal8Bit(std::strerror(errno)));
        }
        return QString();
    }
    if (!privateFolder(native)) {
        if (error) {
            *error = QStringLiteral("the lock folder %1 is not a folder private to this user")
                         .arg(folder);
        }
        return QString();
    }
    return folder;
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
    : KSystemSemaphorePrivate(key, initialCount, accessMode)
{
    makeLockFile();
}

void KSystemSemaphoreUnix::makeLockFile()
{
    m_path = lockFilePathFor(m_key);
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
    m_error.clear();
    if (m_lockFile && m_lockFile->isLocked()) {
        return false;
    }
    if (!m_lockFile) {
        // The folder could not be made when this object was (a full file system, say):
        // it may be there now.
        makeLockFile();
    }
    if (!m_lockFile) {
        // A refused key is the caller's, not a lost resource: it fails as a held lock.
        if (!(m_key.isEmpty() || m_key.contains('/') || m_key.contains('\0'))) {
            lockFolder(&m_error);
            if (m_error.isEmpty()) {
                m_error = QStringLiteral("no folder for the lock file");
            }
        }
        return false;
    }
    const QByteArray native = QFile::encodeName(m_path);
    // QLockFile reads a lock file it finds: a FIFO in its place would hold this thread.
    struct stat st;
    if (::lstat(native.constData(), &st) == 0 && !S_ISREG(st.st_mode)) {
        m_error = QStringLiteral("the lock file %1 is not a regular file").arg(m_path);
        return false;
    }
    if (m_lockFile->tryLock(timeoutMs)) {
        return true;
    }
    if (m_lockFile->error() != QLockFile::LockFailedError) {
        // QLockFile keeps no error number: creating the file once more tells the cause.
        const int fd =
            ::open(native.constData(),
                   O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
        if (fd >= 0) {
            ::close(fd);
            ::unlink(native.constData());
            m_error = QStringLiteral("cannot write the lock file %1").arg(m_path);
        } else if (errno != EEXIST) {
            m_error = QStringLiteral("cannot create the lock file %1: %2")
                          .arg(m_path, QString::fromLocal8Bit(std::strerror(errno)));
        }
    }
    return false;
}

QString KSystemSemaphoreUnix::errorString() const
{
    return m_error;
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
