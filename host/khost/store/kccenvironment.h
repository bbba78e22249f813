// The LMDB environment behind the configuration-center store: opening a store folder
// (after the damage check), the database handles, write transactions over prepared
// requests and the one read path. Both retry when the map must grow (MDB_MAP_FULL) or
// another process grew it (MDB_MAP_RESIZED), re-mapping with no transaction active.
//
// Threads: any thread may read or write (MDB_NOTLS); open(), close() and abandon() are
// serialised by the owner (KccStore). A forked child must not touch the parent's
// environment: forkedChild() tells, abandon() forgets it.
#pragma once

#include "kccstore_p.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <lmdb.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <sys/types.h>

namespace khost {

class KccEnvironment
{
public:
    // A request encoded and sorted for its transaction (defined in the .cpp).
    struct Prepared;

    // A read: runs in one read transaction; `handles[i]` is the handle of names[i] when
    // `exists[i]` (a store never written has none). Answers an LMDB return code.
    using ReadBody = std::function<int(MDB_txn* txn, const std::vector<MDB_dbi>& handles,
                                       const std::vector<bool>& exists)>;

    KccEnvironment();
    ~KccEnvironment();

    // Opens the environment in `dir` (an absolute clean path), creating the folder
    // user-only. On failure answers false and openError() says why.
    bool open(const QString& dir);
    void close();
    void abandon();

    bool isOpen() const;
    bool isOpenAt(const QString& dir) const;
    bool forkedChild() const;
    quint64 mapSize() const;
    void setInitialMapSize(quint64 bytes);

    QString openError() const { return m_openError; }
    QString movedAside() const { return m_movedAside; }
    QString damage() const { return m_damage; }
    // What the last open() could copy from the damaged file into the fresh store, and
    // what it could not read (one line); empty when nothing was damaged.
    QString salvage() const { return m_salvage; }

    // Empty while <dir>/data.mdb is still the file this environment maps; otherwise
    // the line that says it was removed or replaced. Writes to a file nobody can open
    // again are refused (ENOENT) rather than reported as stored.
    QString fileLost() const;

    // The whole request in one durable write transaction; answers the LMDB return code
    // (EBADF when not open, ENOSPC when the device is full).
    int execute(const kccstore::Request& request);

    // Runs `body` over the named databases in one read transaction. Answers false (with
    // a warning for an LMDB failure) when not open or the read fails.
    bool read(const std::vector<QByteArray>& names, const ReadBody& body);

    // The database name of a store (the default store, empty name, is "default").
    static QByteArray dbName(const QString& store);

private:
    QString fileLostLocked() const;
    int executeRequest(const kccstore::Request& request);
    int runTransaction(Prepared& p);
    bool remap(bool grow);
    int nameFullDevice(const Prepared& p, int rc);
    int readerDbi(const QByteArray& name, MDB_dbi& dbi);
    int beginRead(MDB_txn*& txn);
    void endRead(MDB_txn* txn, bool reuse);
    void dropIdleReaders();

    // Read-locked by every transaction, write-locked to open, close or re-map the
    // environment (LMDB allows mdb_env_set_mapsize only with no transaction active in
    // the process). Lock order: m_envLock before m_dbiMutex.
    mutable std::shared_mutex m_envLock;
    MDB_env* m_env = nullptr;
    QString m_dir;
    pid_t m_ownerPid = 0;
    bool m_broken = false;  // a re-map failed: the environment must not be touched
    QString m_openError;    // why the last open() failed, empty after a good one
    QString m_movedAside;   // where the last open() put a damaged data file
    QString m_damage;       // what was wrong with it
    QString m_salvage;      // what was copied from it
    std::atomic<quint64> m_initialMapSize;

    // Database handles are process-wide once the transaction that opened them committed.
    // A transaction that opens one must end before another may open one, so the opener
    // holds this mutex until its transaction ends.
    std::mutex m_dbiMutex;
    QHash<QByteArray, MDB_dbi> m_dbis;

    // Read transactions reset after use and renewed by a later read: a new one allocates
    // tables sized by the maximum number of databases. An idle one keeps its reader slot
    // (shared by all processes), so only a few are kept. Taken and given back under a
    // read lock of m_envLock; dropped under its write lock, before a re-map or a close.
    std::mutex m_readerMutex;
    std::vector<MDB_txn*> m_idleReaders;
};

}  // namespace khost
