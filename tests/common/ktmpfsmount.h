// A small tmpfs mounted inside a test's temporary folder (needs root), for the tests that
// run the host out of space or inodes. Unmounted when destroyed; a run that is killed
// leaves its mount behind, and sweepStale() of a later run (or of the same run's cleanup)
// unmounts it. Main thread of the test.
#pragma once

#include <QByteArray>
#include <QString>

class QTemporaryDir;

class KTmpfsMount
{
public:
    KTmpfsMount() = default;
    ~KTmpfsMount();
    KTmpfsMount(const KTmpfsMount&) = delete;
    KTmpfsMount& operator=(const KTmpfsMount&) = delete;

    // Makes the mount point `<dir>/small` and marks `dir` with this process's id, so that a
    // later run knows whether a mount left there is stale; false when that failed.
    bool prepare(const QTemporaryDir& dir);
    // Mounts a tmpfs with `options` (e.g. "size=1m,mode=0700") at path(); false with
    // errorText() when the system refused.
    bool mount(const QByteArray& options);
    bool isMounted() const { return m_mounted; }
    // The mount point.
    QString path() const { return m_path; }
    // Why the mount failed (the system's error text).
    QString errorText() const { return m_error; }

    // Unmounts every tmpfs that a test of this executable mounted below the temporary
    // folder (QDir::tempPath()) in a process that no longer runs, and removes the folders
    // they were mounted in; answers how many it unmounted.
    static int sweepStale();

private:
    QString m_path;
    QString m_error;
    bool m_mounted = false;
};
