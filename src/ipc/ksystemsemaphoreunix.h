// The semaphore under the cross-process request lock. KSystemSemaphorePrivate is the
// abstract interface; KSystemSemaphoreUnix, its only implementation (the name is used on
// every platform), is a QLockFile "processlock_<key>.lock" in a folder only this user can
// write (see lockFolder()).
// Not thread-safe: an object is used by one thread at a time.
#pragma once

#include <QByteArray>
#include <QString>
#include <memory>

class QLockFile;

class KSystemSemaphorePrivate
{
public:
    KSystemSemaphorePrivate(const QByteArray& key, int initialCount, int accessMode);
    virtual ~KSystemSemaphorePrivate();

    KSystemSemaphorePrivate(const KSystemSemaphorePrivate&) = delete;
    KSystemSemaphorePrivate& operator=(const KSystemSemaphorePrivate&) = delete;

    virtual bool tryAcquire(int timeoutMs) = 0;
    virtual bool release(int count) = 0;
    virtual bool isLocked() const = 0;
    // Why the last tryAcquire() failed when no other holder is the cause; empty otherwise.
    virtual QString errorString() const = 0;

    QByteArray key() const;
    int initialCount() const;
    int accessMode() const;

protected:
    QByteArray m_key;
    int m_initialCount = 0;
    int m_accessMode = 0;  // kept for the interface; nothing reads it
};

class KSystemSemaphoreUnix : public KSystemSemaphorePrivate
{
public:
    KSystemSemaphoreUnix(const QByteArray& key, int initialCount, int accessMode);
    ~KSystemSemaphoreUnix() override;

    // False without a lock file or when this object already holds it; otherwise
    // QLockFile::tryLock(timeoutMs), which takes over a stale lock.
    bool tryAcquire(int timeoutMs) override;
    // False without a lock file or when count exceeds the initial count; otherwise
    // unlocks when this object holds the lock and answers true.
    bool release(int count) override;
    bool isLocked() const override;

    // Why the last tryAcquire() failed when it was not another holder (the lock file
    // cannot be created: no folder, no space, no inodes; something else in its place);
    // empty after a success or a lock held elsewhere.
    QString errorString() const override;

    // "<lockFolder()>/processlock_<key>.lock"; empty when the key is refused or there is
    // no private folder.
    QString lockFilePath() const;

    static QString lockFilePathFor(const QByteArray& key);
    // $XDG_RUNTIME_DIR when it is set and private to this user, else the host home's
    // "run" folder (created 0700); empty when neither is private to this user.
    static QString lockFolder(QString* error = nullptr);

private:
    void makeLockFile();

    QString m_path;
    QString m_error;
    std::unique_ptr<QLockFile> m_lockFile;
};
