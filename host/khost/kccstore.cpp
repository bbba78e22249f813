#include "kccstore.h"

#include "kccstore_p.h"
#include "kccstorecheck.h"
#include "khostfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLocale>
#include <QVector>
#include <QtGlobal>

#include <lmdb.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <string>
#include <deque>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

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
// A write transaction retried after growing or re-adopting the map.
constexpr int kMaxAttempts = 64;

const char kDefaultDbName[] = "default";

using runlib::kcc::StoreWrite;
using runlib::kcc::WriteOp;

struct Job
{
    kccstore::Request request;
    std::shared_ptr<std::promise<int>> done;  // set for synchronous requests
};

struct State
{
    std::mutex lifecycle;  // open() / close()

    // Read-locked by every transaction, write-locked to open, close or re-map the
    // environment (LMDB allows mdb_env_set_mapsize only with no transaction active in
    // the process). Lock order: envLock before dbiMutex.
    std::shared_mutex envLock;
    MDB_env* env = nullptr;
    QString dir;
    pid_t ownerPid = 0;
    bool broken = false;  // a re-map failed: the environment must not be touched
    QString openError;    // why the last open() failed, empty after a good one
    QString movedAside;   // where the last open() put a damaged data file
    QString damage;       // what was wrong with it
    std::atomic<quint64> initialMapSize{kDefaultMapSize};

    // Database handles are process-wide once the transaction that opened them committed.
    // A transaction that opens one must end before another may open one, so the opener
    // holds this mutex until its transaction ends.
    std::mutex dbiMutex;
    QHash<QByteArray, MDB_dbi> dbis;

    std::mutex queueMutex;
    std::condition_variable queueCv;
    std::condition_variable idleCv;
    std::deque<Job> queue;
    bool accepting = false;
    bool stopping = false;
    bool busy = false;
    std::thread* writer = nullptr;
    std::thread::id writerId;
};

// Never destroyed: a writer thread may still run while static destructors do.
State& state()
{
    static State* s = new State;
    return *s;
}

bool forkedChild(const State& s)
{
    return s.ownerPid != 0 && s.ownerPid != ::getpid();
}

bool onWriterThread(const State& s)
{
    return s.writer && std::this_thread::get_id() == s.writerId;
}

QByteArray dbName(const QString& store)
{
    return store.isEmpty() ? QByteArray(kDefaultDbName) : store.toUtf8();
}

MDB_val val(const QByteArray& bytes)
{
    MDB_val v;
    v.mv_size = static_cast<size_t>(bytes.size());
    v.mv_data = const_cast<char*>(bytes.constData());
    return v;
}

// Forgets the state a parent process left behind in a forked child: its environment
// and writer thread belong to the parent and must not be touched here.
void abandonParentState(State& s)
{
    s.env = nullptr;
    s.writer = nullptr;
    s.writerId = std::thread::id();
    s.queue.clear();
    s.dbis.clear();
    s.accepting = false;
    s.stopping = false;
    s.busy = false;
    s.ownerPid = 0;
    s.dir.clear();
}

// ---- value encoding -------------------------------------------------------------

bool parseList(const char* p, size_t n, QStringList& out)
{
    size_t i = 0;
    while (i < n) {
        size_t len = 0;
        size_t digits = 0;
        while (i < n && p[i] >= '0' && p[i] <= '9') {
            if (len > (std::numeric_limits<size_t>::max() - 9) / 10)
                return false;
            len = len * 10 + static_cast<size_t>(p[i] - '0');
            ++i;
            ++digits;
        }
        if (digits == 0 || i >= n || p[i] != ':')
            return false;
        ++i;
        if (len > n - i)
            return false;
        out.append(QString::fromUtf8(p + i, static_cast<int>(len)));
        i += len;
    }
    return true;
}

// Empty but non-null, so that a stored empty text is told apart from an absent key.
QString textOf(const char* p, size_t n)
{
    QString s = QString::fromUtf8(p, static_cast<int>(n));
    if (s.isNull())
        s = QLatin1String("");
    return s;
}

// ---- encoding into a buffer ----------------------------------------------------

// UTF-8 of a text appended to the buffer; ASCII (keys, numbers, JSON) is copied without
// an intermediate QByteArray.
void appendUtf8(std::string& out, const QString& text)
{
    // constData(), not utf16(): the latter may reallocate a raw-data text it shares.
    const ushort* src = reinterpret_cast<const ushort*>(text.constData());
    const size_t n = static_cast<size_t>(text.size());
    ushort all = 0;
    for (size_t i = 0; i < n; ++i)  // branch-free, so that the compiler vectorises it
        all |= src[i];
    if (all < 0x80) {
        const size_t start = out.size();
        out.resize(start + n);
        char* dst = &out[start];
        for (size_t i = 0; i < n; ++i)
            dst[i] = static_cast<char>(src[i]);
        return;
    }
    const QByteArray utf8 = text.toUtf8();
    out.append(utf8.constData(), static_cast<size_t>(utf8.size()));
}

void appendBytes(std::string& out, const QByteArray& bytes)
{
    out.append(bytes.constData(), static_cast<size_t>(bytes.size()));
}

bool encodeInto(const QVariant& value, std::string& out)
{
    switch (static_cast<int>(value.type())) {
    case QMetaType::UnknownType:
        out.push_back('n');
        return true;
    case QMetaType::QString:
        out.push_back('s');
        appendUtf8(out, *static_cast<const QString*>(value.constData()));
        return true;
    case QMetaType::QByteArray:
        out.push_back('b');
        appendBytes(out, *static_cast<const QByteArray*>(value.constData()));
        return true;
    case QMetaType::QStringList: {
        out.push_back('l');
        for (const QString& item : *static_cast<const QStringList*>(value.constData())) {
            std::string utf8;
            appendUtf8(utf8, item);
            appendBytes(out, QByteArray::number(static_cast<qulonglong>(utf8.size())));
            out.push_back(':');
            out.append(utf8);
        }
        return true;
    }
    case QMetaType::Bool:
        out.push_back('B');
        out.push_back(value.toBool() ? '1' : '0');
        return true;
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::Char:
    case QMetaType::SChar:
        out.push_back('i');
        appendBytes(out, QByteArray::number(value.toLongLong()));
        return true;
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
    case QMetaType::UChar: {
        const qulonglong u = value.toULongLong();
        if (u <= static_cast<qulonglong>(std::numeric_limits<qint64>::max())) {
            out.push_back('i');
            appendBytes(out, QByteArray::number(static_cast<qint64>(u)));
        } else {
            out.push_back('u');
            appendBytes(out, QByteArray::number(u));
        }
        return true;
    }
    case QMetaType::Double:
    case QMetaType::Float:
        out.push_back('d');
        appendBytes(out, QByteArray::number(value.toDouble(), 'g', QLocale::FloatingPointShortest));
        return true;
    default:
        break;
    }
    if (value.canConvert<QString>()) {
        out.push_back('s');
        appendUtf8(out, value.toString());
        return true;
    }
    return false;
}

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

struct Prepared
{
    std::vector<PreparedStore> stores;
    bool overwrite = false;
};

// Merges the operations of each store (a store named twice is one store), encodes them
// and sorts them by key so the B-tree is filled in order. The last operation on a key
// decides its outcome, exactly as applying the list in order would: the sort is stable
// and only the last of equal keys is kept.
int prepare(const kccstore::Request& request, Prepared& p)
{
    p.overwrite = request.overwrite;
    QHash<QByteArray, size_t> index;
    for (const StoreWrite& w : request.writes) {
        const QByteArray name = dbName(w.store);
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
            appendUtf8(store.buffer, op.key);
            prepared.keySize = store.buffer.size() - prepared.key;
            // LMDB's own limits (non-empty, 511 bytes with the default build).
            if (prepared.keySize == 0 || prepared.keySize > 511)
                return MDB_BAD_VALSIZE;
            if (op.kind == WriteOp::Put) {
                prepared.value = store.buffer.size();
                if (!encodeInto(op.value, store.buffer))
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
int runTransaction(State& s, Prepared& p)
{
    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(s.env, nullptr, 0, &txn);
    if (rc != 0)
        return rc;

    std::unique_lock<std::mutex> dbiLock(s.dbiMutex);
    std::vector<std::pair<QByteArray, MDB_dbi>> opened;
    for (PreparedStore& store : p.stores) {
        auto it = s.dbis.constFind(store.name);
        if (it != s.dbis.constEnd()) {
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
            s.dbis.insert(entry.first, entry.second);
    }
    return rc;
}

// Re-maps the environment: to `size` bytes, or to the size another process set when 0.
bool remap(State& s, bool grow)
{
    std::unique_lock<std::shared_mutex> locker(s.envLock);
    if (!s.env || s.broken)
        return false;
    size_t size = 0;
    if (grow) {
        MDB_envinfo info;
        if (mdb_env_info(s.env, &info) != 0)
            return false;
        const quint64 current = info.me_mapsize;
        if (current >= kMaxMapSize)
            return false;
        size = static_cast<size_t>(std::min<quint64>(current * 2, kMaxMapSize));
    }
    const int rc = mdb_env_set_mapsize(s.env, size);
    if (rc != 0) {
        qWarning("kcc: cannot re-map the store (%s); it is unusable until reopened",
                 mdb_strerror(rc));
        s.broken = true;
        return false;
    }
    return true;
}

// LMDB reports a short page write as EIO, which is what a full device gives it. When the
// store's device has less room left than the request needs (with a margin), the failure
// is reported as what it is.
int nameFullDevice(State& s, const Prepared& p, int rc)
{
    std::size_t needed = 0;
    for (const PreparedStore& store : p.stores)
        needed += store.buffer.size();
    QByteArray dir;
    {
        std::shared_lock<std::shared_mutex> locker(s.envLock);
        dir = QFile::encodeName(s.dir);
    }
    struct statvfs fs;
    if (::statvfs(dir.constData(), &fs) != 0)
        return rc;
    const unsigned long long room = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
    return room < 2 * needed + 1024 * 1024 ? ENOSPC : rc;
}

int execute(State& s, const kccstore::Request& request)
{
    Prepared p;
    int rc = prepare(request, p);
    if (rc != 0)
        return rc;
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        {
            std::shared_lock<std::shared_mutex> locker(s.envLock);
            if (!s.env || s.broken)
                return EBADF;
            rc = runTransaction(s, p);
        }
        if (rc == MDB_MAP_FULL) {
            if (!remap(s, true))
                return rc;
        } else if (rc == MDB_MAP_RESIZED) {
            if (!remap(s, false))
                return rc;
        } else {
            return rc == EIO || rc == ENOSPC ? nameFullDevice(s, p, rc) : rc;
        }
    }
    return rc;
}

void runCallback(const kccstore::Request& request, int rc)
{
    if (!request.callback)
        return;
    QVariantMap info = request.user;
    info.insert(QStringLiteral("ccSdkMdbxError"), rc);
    request.callback(rc == 0, info);
}

void writerLoop()
{
    State& s = state();
    std::unique_lock<std::mutex> lock(s.queueMutex);
    for (;;) {
        s.queueCv.wait(lock, [&s] { return !s.queue.empty() || s.stopping; });
        if (s.queue.empty())
            break;  // stopping, and everything queued is done
        {
            Job job = std::move(s.queue.front());
            s.queue.pop_front();
            s.busy = true;
            lock.unlock();
            const int rc = execute(s, job.request);
            // LMDB aborts the whole transaction: the previous data stays as it was.
            if (rc == ENOSPC)
                qWarning("kcc: a write request failed: no space left on the device holding the store (%d)", rc);
            else if (rc != 0)
                qWarning("kcc: a write request failed: %s (%d)", mdb_strerror(rc), rc);
            if (job.done)
                job.done->set_value(rc);
            else
                runCallback(job.request, rc);
        }
        lock.lock();
        s.busy = false;
        if (s.queue.empty())
            s.idleCv.notify_all();
    }
    s.idleCv.notify_all();
}

// Opens (and caches) the handle of an existing database for readers. Answers
// MDB_NOTFOUND when the store was never written. Caller holds envLock (read).
int readerDbi(State& s, const QByteArray& name, MDB_dbi& dbi)
{
    std::lock_guard<std::mutex> guard(s.dbiMutex);
    auto it = s.dbis.constFind(name);
    if (it != s.dbis.constEnd()) {
        dbi = *it;
        return 0;
    }
    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(s.env, nullptr, MDB_RDONLY, &txn);
    if (rc != 0)
        return rc;
    rc = mdb_dbi_open(txn, name.constData(), 0, &dbi);
    if (rc != 0) {
        mdb_txn_abort(txn);
        return rc;
    }
    // Committing (not aborting) a read transaction keeps the handle it opened.
    rc = mdb_txn_commit(txn);
    if (rc == 0)
        s.dbis.insert(name, dbi);
    return rc;
}

}  // namespace

// ---- KccStore -------------------------------------------------------------------

bool KccStore::open(const QString& dir)
{
    State& s = state();
    std::unique_lock<std::mutex> life(s.lifecycle);
    if (dir.isEmpty()) {
        qWarning("kcc: no store folder given");
        return false;
    }
    const QString clean = QDir::cleanPath(QDir(dir).absolutePath());
    if (forkedChild(s)) {
        abandonParentState(s);
    } else if (s.env) {
        if (s.dir == clean && !s.broken)
            return true;
        life.unlock();
        close();
        life.lock();
    }

    s.openError.clear();
    s.movedAside.clear();
    s.damage.clear();
    if (!files::ensurePrivateDir(clean, true)) {
        const int error = errno;
        const QFileInfo info(clean);
        s.openError = info.exists() && !info.isDir()
                          ? QStringLiteral("%1 is not a folder").arg(clean)
                          : QStringLiteral("cannot create the store folder %1: %2")
                                .arg(clean, QString::fromLocal8Bit(std::strerror(error)));
        qWarning("kcc: %s", qPrintable(s.openError));
        return false;
    }
    // LMDB opens its files following symbolic links; one planted in the home would put
    // the store (and its mode) wherever it points.
    for (const char* name : {"/data.mdb", "/lock.mdb"}) {
        struct stat st;
        const QString file = clean + QLatin1String(name);
        if (::lstat(QFile::encodeName(file).constData(), &st) == 0 && S_ISLNK(st.st_mode)) {
            s.openError = QStringLiteral("%1 is a symbolic link; the store is not opened through it").arg(file);
            qWarning("kcc: %s", qPrintable(s.openError));
            return false;
        }
    }
    QString why;
    if (KccStoreCheck::check(clean, &why) == KccStoreCheck::Damaged) {
        // Mapping a damaged file would crash the process at the first missing page; the
        // file is kept for inspection and the store starts empty.
        const QString kept = KccStoreCheck::moveAside(clean);
        if (kept.isEmpty()) {
            s.openError = QStringLiteral("the store file %1/data.mdb is damaged (%2) and cannot be moved aside: %3")
                              .arg(clean, why, QString::fromLocal8Bit(std::strerror(errno)));
            qWarning("kcc: %s", qPrintable(s.openError));
            return false;
        }
        s.movedAside = kept;
        s.damage = why;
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
        rc = mdb_env_set_mapsize(env, static_cast<size_t>(s.initialMapSize.load()));
    if (rc == 0)
        rc = mdb_env_open(env, QFile::encodeName(clean).constData(), MDB_NOTLS, 0600);
    if (rc != 0) {
        s.openError = QStringLiteral("cannot open the store in %1: %2")
                          .arg(clean, QString::fromLocal8Bit(mdb_strerror(rc)));
        if (!why.isEmpty())
            s.openError += QStringLiteral(" (data.mdb: %1)").arg(why);
        qWarning("kcc: %s", qPrintable(s.openError));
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
        std::unique_lock<std::shared_mutex> locker(s.envLock);
        s.env = env;
        s.dir = clean;
        s.ownerPid = ::getpid();
        s.broken = false;
        std::lock_guard<std::mutex> guard(s.dbiMutex);
        s.dbis.clear();
    }
    {
        std::lock_guard<std::mutex> lock(s.queueMutex);
        s.accepting = true;
        s.stopping = false;
        s.busy = false;
        s.writer = new std::thread(writerLoop);
        s.writerId = s.writer->get_id();
    }
    return true;
}

void KccStore::close()
{
    State& s = state();
    std::unique_lock<std::mutex> life(s.lifecycle);
    if (forkedChild(s)) {
        abandonParentState(s);
        return;
    }
    std::thread* writer = nullptr;
    {
        std::lock_guard<std::mutex> lock(s.queueMutex);
        if (onWriterThread(s)) {
            qWarning("kcc: the store cannot be closed from a write callback");
            return;
        }
        s.accepting = false;
        s.stopping = true;
        writer = s.writer;
        s.queueCv.notify_all();
    }
    if (writer) {
        writer->join();
        delete writer;
    }
    {
        std::lock_guard<std::mutex> lock(s.queueMutex);
        s.writer = nullptr;
        s.writerId = std::thread::id();
        s.stopping = false;
    }
    std::unique_lock<std::shared_mutex> locker(s.envLock);
    if (s.env)
        mdb_env_close(s.env);
    s.env = nullptr;
    s.dir.clear();
    s.ownerPid = 0;
    s.broken = false;
    std::lock_guard<std::mutex> guard(s.dbiMutex);
    s.dbis.clear();
}

QString KccStore::openError()
{
    State& s = state();
    std::lock_guard<std::mutex> life(s.lifecycle);
    return s.openError;
}

QString KccStore::movedAsideFile(QString* damage)
{
    State& s = state();
    std::lock_guard<std::mutex> life(s.lifecycle);
    if (damage)
        *damage = s.damage;
    return s.movedAside;
}

bool KccStore::isOpen()
{
    State& s = state();
    std::shared_lock<std::shared_mutex> locker(s.envLock);
    return s.env && !s.broken && !forkedChild(s);
}

void KccStore::waitForWrites()
{
    State& s = state();
    std::unique_lock<std::mutex> lock(s.queueMutex);
    if (forkedChild(s) || onWriterThread(s))
        return;
    s.idleCv.wait(lock, [&s] { return s.queue.empty() && !s.busy; });
}

void KccStore::setInitialMapSize(quint64 bytes)
{
    state().initialMapSize.store(bytes > 0 ? bytes : kDefaultMapSize);
}

quint64 KccStore::mapSize()
{
    State& s = state();
    std::shared_lock<std::shared_mutex> locker(s.envLock);
    if (!s.env || s.broken || forkedChild(s))
        return 0;
    MDB_envinfo info;
    if (mdb_env_info(s.env, &info) != 0)
        return 0;
    return info.me_mapsize;
}

bool KccStore::snapshotRead(const QMap<QString, QStringList>& keysByStore,
                            QMap<QString, QVariantMap>& out)
{
    out.clear();
    State& s = state();
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        bool resized = false;
        {
            std::shared_lock<std::shared_mutex> locker(s.envLock);
            if (!s.env || s.broken || forkedChild(s))
                return false;
            // Resolve the handles first: opening one needs a transaction of its own.
            QVector<MDB_dbi> handles;
            QVector<bool> exists;
            int rc = 0;
            for (auto it = keysByStore.constBegin(); it != keysByStore.constEnd(); ++it) {
                const QByteArray name = dbName(it.key());
                if (name.contains('\0'))
                    return false;
                MDB_dbi dbi = 0;
                rc = readerDbi(s, name, dbi);
                if (rc != 0 && rc != MDB_NOTFOUND)
                    break;
                handles.append(dbi);
                exists.append(rc == 0);
                rc = 0;
            }
            MDB_txn* txn = nullptr;
            if (rc == 0)
                rc = mdb_txn_begin(s.env, nullptr, MDB_RDONLY, &txn);
            if (rc == MDB_MAP_RESIZED) {
                resized = true;
            } else if (rc != 0) {
                qWarning("kcc: cannot read the store: %s", mdb_strerror(rc));
                return false;
            } else {
                int storeIndex = 0;
                for (auto it = keysByStore.constBegin(); it != keysByStore.constEnd();
                     ++it, ++storeIndex) {
                    QVariantMap& values = out[it.key()];
                    for (const QString& key : it.value()) {
                        const QByteArray k = key.toUtf8();
                        if (!exists[storeIndex] || k.isEmpty() || k.size() > 511) {
                            values.insert(key, QVariant());
                            continue;
                        }
                        MDB_val kv = val(k);
                        MDB_val v;
                        rc = mdb_get(txn, handles[storeIndex], &kv, &v);
                        if (rc == MDB_NOTFOUND) {
                            values.insert(key, QVariant());
                        } else if (rc == 0) {
                            values.insert(key, decodeValue(static_cast<const char*>(v.mv_data),
                                                           v.mv_size));
                        } else {
                            mdb_txn_abort(txn);
                            out.clear();
                            qWarning("kcc: cannot read the store: %s", mdb_strerror(rc));
                            return false;
                        }
                    }
                }
                mdb_txn_abort(txn);
                return true;
            }
        }
        if (resized && !remap(s, false))
            return false;
    }
    return false;
}

bool KccStore::readAll(const QString& store, QVariantMap& out)
{
    out.clear();
    State& s = state();
    const QByteArray name = dbName(store);
    if (name.contains('\0'))
        return false;
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        bool resized = false;
        {
            std::shared_lock<std::shared_mutex> locker(s.envLock);
            if (!s.env || s.broken || forkedChild(s))
                return false;
            MDB_dbi dbi = 0;
            int rc = readerDbi(s, name, dbi);
            if (rc == MDB_NOTFOUND)
                return true;
            if (rc != 0)
                return false;
            MDB_txn* txn = nullptr;
            rc = mdb_txn_begin(s.env, nullptr, MDB_RDONLY, &txn);
            if (rc == MDB_MAP_RESIZED) {
                resized = true;
            } else if (rc != 0) {
                qWarning("kcc: cannot read the store: %s", mdb_strerror(rc));
                return false;
            } else {
                MDB_cursor* cursor = nullptr;
                rc = mdb_cursor_open(txn, dbi, &cursor);
                MDB_val k;
                MDB_val v;
                for (int op = MDB_FIRST; rc == 0; op = MDB_NEXT) {
                    rc = mdb_cursor_get(cursor, &k, &v, static_cast<MDB_cursor_op>(op));
                    if (rc == 0) {
                        out.insert(QString::fromUtf8(static_cast<const char*>(k.mv_data),
                                                     static_cast<int>(k.mv_size)),
                                   decodeValue(static_cast<const char*>(v.mv_data), v.mv_size));
                    }
                }
                if (cursor)
                    mdb_cursor_close(cursor);
                mdb_txn_abort(txn);
                if (rc != MDB_NOTFOUND) {
                    out.clear();
                    qWarning("kcc: cannot read the store: %s", mdb_strerror(rc));
                    return false;
                }
                return true;
            }
        }
        if (resized && !remap(s, false))
            return false;
    }
    return false;
}

bool KccStore::encodeValue(const QVariant& value, QByteArray& out)
{
    std::string buffer;
    const bool ok = encodeInto(value, buffer);
    out = ok ? QByteArray(buffer.data(), static_cast<int>(buffer.size())) : QByteArray();
    return ok;
}

QVariant KccStore::decodeValue(const char* data, size_t size)
{
    if (!data || size == 0 || size > static_cast<size_t>(std::numeric_limits<int>::max()))
        return QVariant();
    const char tag = data[0];
    const char* p = data + 1;
    const size_t n = size - 1;
    switch (tag) {
    case 'n':
        return QVariant();
    case 's':
        return QVariant(textOf(p, n));
    case 'b':
        return QVariant(n ? QByteArray(p, static_cast<int>(n)) : QByteArray(""));
    case 'l': {
        QStringList list;
        if (!parseList(p, n, list))
            return QVariant();
        return QVariant(list);
    }
    case 'B':
        if (n == 1 && (p[0] == '0' || p[0] == '1'))
            return QVariant(p[0] == '1');
        return QVariant();
    case 'i': {
        bool ok = false;
        const qlonglong v = QByteArray(p, static_cast<int>(n)).toLongLong(&ok);
        return ok ? QVariant(v) : QVariant();
    }
    case 'u': {
        bool ok = false;
        const qulonglong v = QByteArray(p, static_cast<int>(n)).toULongLong(&ok);
        return ok ? QVariant(v) : QVariant();
    }
    case 'd': {
        bool ok = false;
        const double v = QByteArray(p, static_cast<int>(n)).toDouble(&ok);
        return ok ? QVariant(v) : QVariant();
    }
    default:
        return QVariant();
    }
}

// ---- internals used by runlib::kcc ----------------------------------------------

namespace kccstore {

bool enqueue(Request request)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.queueMutex);
    if (!s.accepting || forkedChild(s))
        return false;
    s.queue.push_back(Job{std::move(request), nullptr});
    s.queueCv.notify_one();
    return true;
}

bool runSync(const Request& request, int& rc)
{
    State& s = state();
    std::future<int> result;
    {
        std::lock_guard<std::mutex> lock(s.queueMutex);
        if (!s.accepting || forkedChild(s))
            return false;
        if (!onWriterThread(s)) {
            auto done = std::make_shared<std::promise<int>>();
            result = done->get_future();
            Job job;
            job.request = request;
            job.request.callback = nullptr;
            job.done = done;
            s.queue.push_back(std::move(job));
            s.queueCv.notify_one();
        }
    }
    // From a write callback the request runs right here, after the current one.
    rc = result.valid() ? result.get() : execute(s, request);
    return true;
}

bool batchRead(const QString& store, const QStringList& keys, QVariantMap& out)
{
    QMap<QString, QStringList> request;
    request.insert(store, keys);
    QMap<QString, QVariantMap> values;
    if (!KccStore::snapshotRead(request, values)) {
        out.clear();
        return false;
    }
    out = values.value(store);
    return true;
}

}  // namespace kccstore

}  // namespace khost
