// KPellixSemaphoare: the cross-process request lock of a project. One non-blocking
// attempt per tryLock(); the lock is a lock file in the temporary directory (see
// KSystemSemaphoreUnix), released by unlock() or at destruction, and taken over as stale
// when its holder died. Used on the thread that owns the request workflow; no internal
// locking.
#pragma once

#include <QByteArray>
#include <QString>
#include <memory>

class KSystemSemaphorePrivate;

class KPellixSemaphoare
{
public:
    explicit KPellixSemaphoare(const QByteArray& key);
    ~KPellixSemaphoare();

    KPellixSemaphoare(const KPellixSemaphoare&) = delete;
    KPellixSemaphoare& operator=(const KPellixSemaphoare&) = delete;

    // Logs "<name> locked" or "<name> lock failed".
    bool tryLock();
    // Releases the lock if this object holds it and then logs "<name> unlocked"; without
    // holding it, does nothing and logs nothing (another holder's lock stays in place).
    void unlock();

    bool isLocked() const;
    QString name() const;

private:
    QString m_name;
    std::unique_ptr<KSystemSemaphorePrivate> m_impl;
};
