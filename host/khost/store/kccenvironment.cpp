#include "kccenvironment.h"

#include "kccstorecheck.h"
#include "kccvaluecodec.h"
#include <khost/khostfiles.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtGlobal>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <limits>

namespace khost {

namespace {

constexpr quint64 kDefaultMapSize = quint64(64) << 20;
// Growth stops here: a failed re-map would leave the environment unusable, so the map
// never asks for more address space than a 64-bit process surely has to spare.
constexpr quint64 kMaxMapSize = sizeof(size_t) >= 8 ? (quint64(256) << 30) : (quint64(1) << 30);
// Three stores per project plus the default store; handles are cheap.
constexpr unsigned kMaxDbs = 4096;
// Reader slots are per read transaction (MDB_NOTLS); pool threads of several processes
// read at once. Fixed by the first process that creates the lock file.
constexpr unsigned kMaxReaders = 510;
// Idle read transactions kept for reuse, each holding one reader slot.
constexpr std::size_t kMaxIdleReaders = 8;
// A write transaction retried after growing or re-adopting the map.
constexpr int kMaxAttempts = 64;

const char kDefaultDbName[] = "default";

using runlib::kcc::StoreWrite;
using runlib::kcc::WriteOp;


// ---- prepared requests ----------------------------------------------------------

// Keys and encoded values of a request live in one buffer per store; an operation
// holds offsets into it, which keeps a request of 100,000 entries to a few allocations.
struct PreparedOp
{
    size_t key = 0;
    size_t keySize = 0;
    size_t value = 0;
    size_t valueSize = 0;
    bool put = true;
};

struct PreparedStore
{
    QByteArray name;
    MDB_dbi dbi = 0;
    std::string buffer;
    std::vector<PreparedOp> ops;

    int compare(const PreparedOp& a, const PreparedOp& b) const
    {
        // LMDB's default order: bytes compared unsigned, then the shorter key first.
        const int c = std::memcmp(buffer.data() + a.key, buffer.data() + b.key,
                                  std::min(a.keySize, b.keySize));
        if (c != 0)
            return c;
        return a.keySize < b.keySize ? -1 : (a.keySize > b.keySize ? 1 : 0);
    }
    MDB_val keyOf(const PreparedOp& op) const
    {
        return MDB_val{op.keySize, const_cast<char*>(buffer.data() + op.key)};
    }
    MDB_val valueOf(const PreparedOp& op) const
    {
        return MDB_val{op.valueSize, const_cast<char*>(buffer.data() + op.value)};
    }
};

}  // namespace

struct KccEnvironment::Prepared
{
    std::vector<PreparedStore> stores;
    bool overwrite = false;
};

namespace {

using Prepared = KccEnvironment::Prepared;


// Merges the operations of each store (a store named twice is one store), encodes them
// and sorts them by key so the B-tree is filled in order. The last operation on a key
// decides its outcome, exactly as applying the list in order would: the sort is stable
// and only the last of equal keys is kept.
int prepare(const kccstore::Request& request, Prepared& p)
{
    p.overwrite = request.overwrite;
    QHash<QByteArray, size_t> index;
    for (const StoreWrite& w : request.writes) {
        const QByteArray name = KccEnvironment::dbName(w.store);
        if (name.contains('\0'))
            return EINVAL;
        auto it = index.constFind(name);
        size_t at;
        if (it == index.constEnd()) {
            at = p.stores.size();
            index.insert(name, at);
            p.stores.emplace_back();
            p.stores.back().name = name;
        } else {
            at = *it;
        }
        PreparedStore& store = p.stores[at];
        store.ops.reserve(store.ops.size() + static_cast<size_t>(w.ops.size()));
        // A guess of the usual key and value size; the buffer still grows as needed.
        store.buffer.reserve(store.buffer.size() + static_cast<size_t>(w.ops.size()) * 64);
        for (const WriteOp& op : w.ops) {
            PreparedOp prepared;
            prepared.key = store.buffer.size();
            KccValueCodec::appendUtf8(store.buffer, op.key);
            prepared.keySize = store.buffer.size() - prepared.key;
            // LMDB's own limits (non-empty, 511 bytes with the default build).
            if (prepared.keySize == 0 || prepared.keySize > 511)
                return MDB_BAD_VALSIZE;
            if (op.kind == WriteOp::Put) {
                prepared.value = store.buffer.size();
                if (!KccValueCodec::encodeInto(op.value, store.buffer))
                    return EINVAL;
                prepared.valueSize = store.buffer.size() - prepared.value;
            } else if (op.kind == WriteOp::Delete) {
                prepared.put = false;
            } else {
                return EINVAL;
            }
            store.ops.push_back(prepared);
        }
    }
    for (PreparedStore& store : p.stores) {
        std::vector<PreparedOp>& ops = store.ops;
        const bool strictlySorted =
            std::adjacent_find(ops.begin(), ops.end(), [&store](const PreparedOp& a, const PreparedOp& b) {
                return store.compare(a, b) >= 0;
            }) == ops.end();
        if (strictlySorted)
            continue;
        std::stable_sort(ops.begin(), ops.end(), [&store](const PreparedOp& a, const PreparedOp& b) {
            return store.compare(a, b) < 0;
        });
        size_t out = 0;
        for (size_t i = 0; i < ops.size(); ++i) {
            if (i + 1 < ops.size() && store.compare(ops[i + 1], ops[i]) == 0)
                continue;  // a later operation on the same key wins
            ops[out++] = ops[i];
        }
        ops.resize(out);
    }
    return 0;
}

// One attempt: the whole request in one write transaction. Caller holds envLock (read).
}  // namespace

QByteArray KccEnvironment::dbName(const QString& store)
{
    return store.isEmpty() ? QByteArray(kDefaultDbName) : store.toUtf8();
}

KccEnvironment::KccEnvironment()
    : m_initialMapSize(kDefaultMapSize)
{
}

KccEnvironment::~KccEnvironment()
{
    if (!forkedChild())
        close();
}

bool KccEnvironment::forkedChild() const
{
    return m_ownerPid != 0 && m_ownerPid != ::getpid();
}

// Forgets the environment a parent process left behind in a forked child: it belongs
// to the parent and must not be touched here.
void KccEnvironment::abandon()
{
    // The idle readers' slots belong to the parent: ending them here would free its slots.
    m_idleReaders.clear();
    m_env = nullptr;
    m_dbis.clear();
    m_ownerPid = 0;
    m_dir.clear();
}

int KccEnvironment::runTransaction(Prepared& p)
{
    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(m_env, nullptr, 0, &txn);
    if (rc != 0)
        return rc;

    std::unique_lock<std::mutex> dbiLock(m_dbiMutex);
    std::vector<std::pair<QByteArray, MDB_dbi>> opened;
    for (PreparedStore& store : p.stores) {
        auto it = m_dbis.constFind(store.name);
        if (it != m_dbis.constEnd()) {
            store.dbi = *it;
            continue;
        }
        rc = mdb_dbi_open(txn, store.name.constData(), MDB_CREATE, &store.dbi);
        if (rc != 0) {
            mdb_txn_abort(txn);
            return rc;
        }
        opened.emplace_back(store.name, store.dbi);
    }
    if (opened.empty())
        dbiLock.unlock();

    for (PreparedStore& store : p.stores) {
        if (p.overwrite) {
            rc = mdb_drop(txn, store.dbi, 0);
            if (rc != 0)
                break;
        }
        if (store.ops.empty())
            continue;
        // One cursor per store: with sorted keys it mostly stays on the leaf page it is
        // filling instead of searching from the root for every key.
        MDB_cursor* cursor = nullptr;
        rc = mdb_cursor_open(txn, store.dbi, &cursor);
        if (rc != 0)
            break;
        for (const PreparedOp& op : store.ops) {
            MDB_val k = store.keyOf(op);
            if (op.put) {
                MDB_val v = store.valueOf(op);
                // The store was emptied above and the keys are unique and sorted.
                rc = mdb_cursor_put(cursor, &k, &v, p.overwrite ? MDB_APPEND : 0);
            } else if (!p.overwrite) {
                rc = mdb_cursor_get(cursor, &k, nullptr, MDB_SET);
                if (rc == 0)
                    rc = mdb_cursor_del(cursor, 0);
                else if (rc == MDB_NOTFOUND)
                    rc = 0;
            }
            if (rc != 0)
                break;
        }
        mdb_cursor_close(cursor);
        if (rc != 0)
            break;
    }
    if (rc != 0) {
        mdb_txn_abort(txn);
        return rc;
    }
    rc = mdb_txn_commit(txn);
    if (rc == 0) {
        for (const auto& entry : opened)
            m_dbis.insert(entry.first, entry.second);
    }
    return rc;
}

// Re-maps the environment: to `size` bytes, or to the size another process set when 0.
bool KccEnvironment::remap(bool grow)
{
    std::unique_lock<std::shared_mutex> locker(m_envLock);
    if (!m_env || m_broken)
        return false;
    size_t size = 0;
    if (grow) {
        MDB_envinfo info;
        if (mdb_env_info(m_env, &info) != 0)
            return false;
        const quint64 current = info.me_mapsize;
        if (current >= kMaxMapSize)
            return false;
        size = static_cast<size_t>(std::min<quint64>(current * 2, kMaxMapSize));
    }
    dropIdleReaders();
    const int rc = mdb_env_set_mapsize(m_env, size);
    if (rc != 0) {
        qWarning("kcc: cannot re-map the store (%s); it is unusable until reopened",
                 mdb_strerror(rc));
        m_broken = true;
        return false;
    }
    return true;
}

// LMDB reports a short page write as EIO, which is what a full device gives it. When the
// store's device has less room left than the request needs (with a margin), the failure
// is reported as what it is.
int KccEnvironment::nameFullDevice(const Prepared& p, int rc)
{
    std::size_t needed = 0;
    for (const PreparedStore& store : p.stores)
        needed += store.buffer.size();
    QByteArray dir;
    {
        std::shared_lock<std::shared_mutex> locker(m_envLock);
        dir = QFile::encodeName(m_dir);
    }
    struct statvfs fs;
    if (::statvfs(dir.constData(), &fs) != 0)
        return rc;
    const unsigned long long room = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
    return room < 2 * needed + 1024 * 1024 ? ENOSPC : rc;
}

int KccEnvironment::execute(const kccstore::Request& request)
{
    Prepared p;
    int rc = prepare(request, p);
    if (rc != 0)
        return rc;
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        {
            std::shared_lock<std::shared_mutex> locker(m_envLock);
            if (!m_env || m_broken)
                return EBADF;
            rc = runTransaction(p);
        }
        if (rc == MDB_MAP_FULL) {
            if (!remap(true))
                return rc;
        } else if (rc == MDB_MAP_RESIZED) {
            if (!remap(false))
                return rc;
        } else {
            return rc == EIO || rc == ENOSPC ? nameFullDevice(p, rc) : rc;
        }
    }
    return rc;
}
// Opens (and caches) the handle of an existing database for readers. Answers
// MDB_NOTFOUND when the store was never written. Caller holds envLock (read).
int KccEnvironment::readerDbi(const QByteArray& name, MDB_dbi& dbi)
{
    std::lock_guard<std::mutex> guard(m_dbiMutex);
    auto it = m_dbis.constFind(name);
    if (it != m_dbis.constEnd()) {
        dbi = *it;
        return 0;
    }
    MDB_txn* txn = nullptr;
    int rc = beginRead(txn);
    if (rc != 0)
        return rc;
    rc = mdb_dbi_open(txn, name.constData(), 0, &dbi);
    if (rc != 0) {
        // A store never written is asked for again at every read of it.
        endRead(txn, rc == MDB_NOTFOUND);
        return rc;
    }
    // Committing (not aborting) a read transaction keeps the handle it opened.
    rc = mdb_txn_commit(txn);
    if (rc == 0)
        m_dbis.insert(name, dbi);
    return rc;
}

// A read transaction: an idle one renewed, or a new one. Caller holds envLock (read).
int KccEnvironment::beginRead(MDB_txn*& txn)
{
    txn = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_readerMutex);
        if (!m_idleReaders.empty()) {
            txn = m_idleReaders.back();
            m_idleReaders.pop_back();
        }
    }
    if (txn) {
        const int rc = mdb_txn_renew(txn);
        if (rc == 0)
            return 0;
        // Renewing can find the map grown by another process; the caller re-maps, which
        // needs this transaction gone.
        mdb_txn_abort(txn);
        txn = nullptr;
        return rc;
    }
    return mdb_txn_begin(m_env, nullptr, MDB_RDONLY, &txn);
}

// Ends a read transaction from beginRead(): reset and kept for the next read when
// `reuse` and there is room, otherwise aborted (which frees its reader slot). Caller
// holds envLock (read).
void KccEnvironment::endRead(MDB_txn* txn, bool reuse)
{
    if (reuse) {
        mdb_txn_reset(txn);
        std::lock_guard<std::mutex> guard(m_readerMutex);
        if (m_idleReaders.size() < kMaxIdleReaders) {
            m_idleReaders.push_back(txn);
            return;
        }
    }
    mdb_txn_abort(txn);
}

// Caller holds envLock (write): no read is running.
void KccEnvironment::dropIdleReaders()
{
    std::lock_guard<std::mutex> guard(m_readerMutex);
    for (MDB_txn* txn : m_idleReaders)
        mdb_txn_abort(txn);
    m_idleReaders.clear();
}

bool KccEnvironment::open(const QString& dir)
{
    const QString& clean = dir;
    m_openError.clear();
    m_movedAside.clear();
    m_damage.clear();
    if (!files::ensurePrivateDir(clean, true)) {
        const int error = errno;
        const QFileInfo info(clean);
        m_openError = info.exists() && !info.isDir()
                          ? QStringLiteral("%1 is not a folder").arg(clean)
                          : QStringLiteral("cannot create the store folder %1: %2")
                                .arg(clean, QString::fromLocal8Bit(std::strerror(error)));
        qWarning("kcc: %s", qPrintable(m_openError));
        return false;
    }
    // LMDB opens its files following symbolic links; one planted in the home would put
    // the store (and its mode) wherever it points.
    for (const char* name : {"/data.mdb", "/lock.mdb"}) {
        struct stat st;
        const QString file = clean + QLatin1String(name);
        if (::lstat(QFile::encodeName(file).constData(), &st) == 0 && S_ISLNK(st.st_mode)) {
            m_openError = QStringLiteral("%1 is a symbolic link; the store is not opened through it").arg(file);
            qWarning("kcc: %s", qPrintable(m_openError));
            return false;
        }
    }
    QString why;
    if (KccStoreCheck::check(clean, &why) == KccStoreCheck::Damaged) {
        // Mapping a damaged file would crash the process at the first missing page; the
        // file is kept for inspection and the store starts empty.
        const QString kept = KccStoreCheck::moveAside(clean);
        if (kept.isEmpty()) {
            m_openError = QStringLiteral("the store file %1/data.mdb is damaged (%2) and cannot be moved aside: %3")
                              .arg(clean, why, QString::fromLocal8Bit(std::strerror(errno)));
            qWarning("kcc: %s", qPrintable(m_openError));
            return false;
        }
        m_movedAside = kept;
        m_damage = why;
        qWarning("kcc: the store file was damaged (%s); kept as %s, starting on a fresh store",
                 qPrintable(why), qPrintable(kept));
    }
    MDB_env* env = nullptr;
    int rc = mdb_env_create(&env);
    if (rc == 0)
        rc = mdb_env_set_maxdbs(env, kMaxDbs);
    if (rc == 0)
        rc = mdb_env_set_maxreaders(env, kMaxReaders);
    if (rc == 0)
        rc = mdb_env_set_mapsize(env, static_cast<size_t>(m_initialMapSize.load()));
    if (rc == 0)
        rc = mdb_env_open(env, QFile::encodeName(clean).constData(), MDB_NOTLS, 0600);
    if (rc != 0) {
        m_openError = QStringLiteral("cannot open the store in %1: %2")
                          .arg(clean, QString::fromLocal8Bit(mdb_strerror(rc)));
        if (!why.isEmpty())
            m_openError += QStringLiteral(" (data.mdb: %1)").arg(why);
        qWarning("kcc: %s", qPrintable(m_openError));
        if (env)
            mdb_env_close(env);
        return false;
    }
    // Reader slots of processes that died inside a read would otherwise pin old pages.
    int dead = 0;
    mdb_reader_check(env, &dead);
    // Files left by an older run under a looser umask are made private as well.
    for (const char* file : {"/data.mdb", "/lock.mdb"}) {
        const QByteArray path = QFile::encodeName(clean + QLatin1String(file));
        struct stat st;
        if (::stat(path.constData(), &st) == 0 && (st.st_mode & 0077))
            ::chmod(path.constData(), 0600);
    }

    {
        std::unique_lock<std::shared_mutex> locker(m_envLock);
        dropIdleReaders();
        m_env = env;
        m_dir = clean;
        m_ownerPid = ::getpid();
        m_broken = false;
        std::lock_guard<std::mutex> guard(m_dbiMutex);
        m_dbis.clear();
    }
    return true;
}

void KccEnvironment::close()
{
    std::unique_lock<std::shared_mutex> locker(m_envLock);
    dropIdleReaders();
    if (m_env)
        mdb_env_close(m_env);
    m_env = nullptr;
    m_dir.clear();
    m_ownerPid = 0;
    m_broken = false;
    std::lock_guard<std::mutex> guard(m_dbiMutex);
    m_dbis.clear();
}

bool KccEnvironment::isOpen() const
{
    std::shared_lock<std::shared_mutex> locker(m_envLock);
    return m_env && !m_broken && !forkedChild();
}

bool KccEnvironment::isOpenAt(const QString& dir) const
{
    std::shared_lock<std::shared_mutex> locker(m_envLock);
    return m_env && !m_broken && m_dir == dir;
}

void KccEnvironment::setInitialMapSize(quint64 bytes)
{
    m_initialMapSize.store(bytes > 0 ? bytes : kDefaultMapSize);
}

quint64 KccEnvironment::mapSize() const
{
    std::shared_lock<std::shared_mutex> locker(m_envLock);
    if (!m_env || m_broken || forkedChild())
        return 0;
    MDB_envinfo info;
    if (mdb_env_info(m_env, &info) != 0)
        return 0;
    return info.me_mapsize;
}

// The one read path: a reader's handles are resolved first (opening one needs a
// transaction of its own), then the body runs in a read transaction. Both may find that
// another process grew the map; the environment adopts the new size and starts again.
bool KccEnvironment::read(const std::vector<QByteArray>& names, const ReadBody& body)
{
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        int rc = 0;
        {
            std::shared_lock<std::shared_mutex> locker(m_envLock);
            if (!m_env || m_broken || forkedChild())
                return false;
            std::vector<MDB_dbi> handles;
            std::vector<bool> exists;
            for (const QByteArray& name : names) {
                MDB_dbi dbi = 0;
                rc = readerDbi(name, dbi);
                if (rc != 0 && rc != MDB_NOTFOUND)
                    break;
                handles.push_back(dbi);
                exists.push_back(rc == 0);
                rc = 0;
            }
            MDB_txn* txn = nullptr;
            if (rc == 0)
                rc = beginRead(txn);
            if (rc == 0) {
                rc = body(txn, handles, exists);
                endRead(txn, rc == 0);
                if (rc == 0)
                    return true;
            }
            if (rc != MDB_MAP_RESIZED) {
                qWarning("kcc: cannot read the store: %s", mdb_strerror(rc));
                return false;
            }
        }
        if (!remap(false))
            return false;
    }
    return false;
}

}  // namespace khost
