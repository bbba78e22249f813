#include "ksystemsemaphoreunix.h"

#include <QDir>
#include <QLockFile>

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

QString KSystemSemaphoreUnix::lockFilePathFor(const QByteArray& key)
{
    // The key becomes part of a file name in a directory other users may write to. A key
    // that could name another directory or file is refused (no lock file, every attempt
    // fails) rather than letting it steer where the lock file is created or removed.
    if (key.isEmpty() || key.contains('/') || key.contains('\0')) {
        return QString();
    }
    return QStringLiteral("%1/processlock_%2.lock")
        .arg(QDir::tempPath(), QString::fromLocal8Bit(key));
}

KSystemSemaphoreUnix::KSystemSemaphoreUnix(const QByteArray& key, int initialCount,
                                           int accessMode)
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
