#include "kccenvironment.h"

#include <khost/khostfiles.h>
#include "kccstorecheck.h"
#include "kccvaluecodec.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStringList>
#include <QtGlobal>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <string>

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

// This process's id, kept current in a forked child by an atfork handler: every read
// asks whether it runs in a forked child, and getpid() is a system call.
std::atomic<pid_t> g_pid{0};

void adoptChildPid()
{
    g_pid.store(::getpid(), std::memory_order_relaxed);
}

pid_t currentPid()
{
    static const bool tracked = [] {
        adoptChildPid();
        return pthread_atfork(nullptr, nullptr, &adoptChildPid) == 0;
    }();
    return tracked ? g_pid.load(std::memory_order_relaxed) : ::getpid();
}

using runlib::kcc::StoreWrite;
using runlib::kcc::WriteOp;

// ---- prepared requests ----------------------------------------------------------

// Text puts are applied from where they stand in the caller's buffer: a whole document
// written that way costs the store 8 bytes per entry on top of it. Operations of a
// StoreWrite's list are encoded once, in the order they came, into one buffer of their
// store (keys and values, a few allocations for any number of them), which the
// transaction then reads instead of visiting each operation's strings in key order.
//
// One put or delete of a request: a text put of one of its StoreWrites, or an op
// encoded into its store's buffer.
struct OpRef
{
    quint32 source;  // index of the StoreWrite of a text put; kEncoded for an op
    quint32 at;      // byte offset of the text put or of the encoded op
};

constexpr quint32 kEncoded = 0xffffffffu;

// An encoded op: kind byte ('P' put, 'D' delete), then key size, key, value size and
// the value in its stored form (sizes as 32-bit numbers in host order).
struct PreparedStore
{
    QByteArray name;
    MDB_dbi dbi = 0;
    // In the order they are applied: keys ascending in LMDB's order, each key once.
    std::vector<OpRef> ops;
    std::string encoded;
};

// LMDB's default order: bytes compared unsigned, then the shorter key first.
int compareKeys(const MDB_val& a, const MDB_val& b)
{
    const int c = std::memcmp(a.mv_data, b.mv_data, std::min(a.mv_size, b.mv_size));
    if (c != 0)
        return c;
    return a.mv_size < b.mv_size ? -1 : (a.mv_size > b.mv_size ? 1 : 0);
}

// LMDB's own key limits (non-empty, 511 bytes with the default build).
bool validKeySize(size_t size)
{
    return size != 0 && size <= 511;
}

quint32 readSize(const char* p)
{
    quint32 n;
    std::memcpy(&n, p, sizeof n);
    return n;
}

void writeSize(std::string& out, size_t at, size_t size)
{
    const quint32 n = static_cast<quint32>(size);
    std::memcpy(&out[at], &n, sizeof n);
}

}  // namespace

struct KccEnvironment::Prepared
{
    QList<StoreWrite> writes;  // shared with the request: what text puts' refs point into
    std::vector<PreparedStore> stores;
    bool overwrite = false;
    // Bytes of keys and values the last attempt put (for naming a full device).
    size_t bytes = 0;
    // The default store as the committed transaction left it, when the request wrote it
    // (see settingsCopyPath()).
    std::string settingsCopy;

    static bool isEncoded(OpRef ref) { return ref.source == kEncoded; }
    runlib::kcc::TextPuts::Entry textPutOf(OpRef ref) const
    {
        runlib::kcc::TextPuts::Entry entry;
        qint64 offset = ref.at;
        writes.at(static_cast<int>(ref.source)).textPuts.next(offset, entry);
        return entry;
    }
    MDB_val keyOf(const PreparedStore& store, OpRef ref) const
    {
        if (isEncoded(ref)) {
            const char* p = store.encoded.data() + ref.at + 1;
            return MDB_val{readSize(p), const_cast<char*>(p + 4)};
        }
        const runlib::kcc::TextPuts::Entry entry = textPutOf(ref);
        return MDB_val{static_cast<size_t>(entry.keySize), const_cast<char*>(entry.key)};
    }
    static bool isPut(const PreparedStore& store, OpRef ref)
    {
        return !isEncoded(ref) || store.encoded[ref.at] == 'P';
    }
    // The stored form of a put's value: an encoded op's in the store's buffer, a text
    // put's (its tag, then its UTF-8) made in `scratch`.
    MDB_val valueOf(const PreparedStore& store, OpRef ref, std::string& scratch) const
    {
        if (isEncoded(ref)) {
            const char* p = store.encoded.data() + ref.at + 1;
            p += 4 + readSize(p);
            return MDB_val{readSize(p), const_cast<char*>(p + 4)};
        }
        const runlib::kcc::TextPuts::Entry entry = textPutOf(ref);
        scratch.clear();
        scratch.reserve(static_cast<size_t>(entry.valueSize) + 1);
        scratch.push_back('s');
        scratch.append(entry.value, static_cast<size_t>(entry.valueSize));
        return MDB_val{scratch.size(), const_cast<char*>(scratch.data())};
    }
};

namespace {

using Prepared = KccEnvironment::Prepared;

// Encodes an op of a StoreWrite's list at the end of its store's buffer.
int encodeOp(const WriteOp& op, PreparedStore& store)
{
    std::string& out = store.encoded;
    const size_t at = out.size();
    if (op.kind != WriteOp::Put && op.kind != WriteOp::Delete)
        return EINVAL;
    out.push_back(op.kind == WriteOp::Put ? 'P' : 'D');
    out.append(4, '\0');
    KccValueCodec::appendUtf8(out, op.key);
    const size_t keySize = out.size() - at - 5;
    if (!validKeySize(keySize))
        return MDB_BAD_VALSIZE;
    writeSize(out, at + 1, keySize);
    const size_t valueAt = out.size();
    out.append(4, '\0');
    if (op.kind == WriteOp::Put && !KccValueCodec::encodeInto(op.value, out))
        return EINVAL;
    writeSize(out, valueAt, out.size() - valueAt - 4);
    // Offsets and sizes are 32-bit.
    if (out.size() > std::numeric_limits<quint32>::max())
        return ENOMEM;
    store.ops.push_back(OpRef{kEncoded, static_cast<quint32>(at)});
    return 0;
}

// Puts a store's operations in key order with one operation per key. Requests made from
// a sorted map arrive in that order already and are only checked; any other order is
// sorted here, stably, keeping the last of equal keys, exactly as applying them in
// order would decide.
int orderOps(const Prepared& p, PreparedStore& store)
{
    std::vector<OpRef>& ops = store.ops;
    bool sorted = true;
    for (size_t i = 0; i < ops.size(); ++i) {
        const MDB_val key = p.keyOf(store, ops[i]);
        if (!validKeySize(key.mv_size))
            return MDB_BAD_VALSIZE;
        if (i > 0 && sorted && compareKeys(p.keyOf(store, ops[i - 1]), key) >= 0)
            sorted = false;
    }
    if (sorted)
        return 0;

    struct Entry
    {
        MDB_val key;
        OpRef ref;
    };
    std::vector<Entry> entries;
    entries.reserve(ops.size());
    for (const OpRef& ref : ops)
        entries.push_back(Entry{p.keyOf(store, ref), ref});
    const auto less = [](const Entry& a, const Entry& b) { return compareKeys(a.key, b.key) < 0; };
    std::stable_sort(entries.begin(), entries.end(), less);
    size_t out = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i + 1 < entries.size() && !less(entries[i], entries[i + 1]))
            continue;  // a later operation on the same key wins
        ops[out++] = entries[i].ref;
    }
    ops.resize(out);
    return 0;
}

// Merges the operations of each store (a store named twice is one store), checks them
// and puts them in key order so the B-tree is filled in order. Text puts of a StoreWrite
// come before its ops.
int prepare(const kccstore::Request& request, Prepared& p)
{
    p.overwrite = request.overwrite;
    p.writes = request.writes;
    QHash<QByteArray, size_t> index;
    for (int w = 0; w < p.writes.size(); ++w) {
        const StoreWrite& write = p.writes.at(w);
        const QByteArray name = KccEnvironment::dbName(write.store);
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
        store.ops.reserve(store.ops.size() + static_cast<size_t>(write.textPuts.count()) +
                          static_cast<size_t>(write.ops.size()));
        qint64 offset = 0;
        runlib::kcc::TextPuts::Entry entry;
        for (qint64 begin = 0; write.textPuts.next(offset, entry); begin = offset)
            store.ops.push_back(OpRef{static_cast<quint32>(w), static_cast<quint32>(begin)});
        // A guess of the usual key and value size; the buffer still grows as needed.
        store.encoded.reserve(store.encoded.size() + static_cast<size_t>(write.ops.size()) * 64);
        for (const WriteOp& op : write.ops) {
            const int rc = encodeOp(op, store);
            if (rc != 0)
                return rc;
        }
    }
    for (PreparedStore& store : p.stores) {
        const int rc = orderOps(p, store);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// ---- the copy of the settings ----------------------------------------------------

// The default store holds the host's settings (which projects it serves, intervals,
// filters), and no download brings them back. A copy of it is kept beside the data
// file, replaced after every write of that store, so that a data file damaged beyond
// reading still leaves the settings. The form: a header line, then per entry key size,
// key, value size and the value in its stored form (sizes as 32-bit numbers in host
// order), then an FNV-1a hash of everything before it.
const char kSettingsCopyHeader[] = "kpellix settings copy 1\n";
const char kSettingsCopyName[] = "/settings.copy";

quint64 fnv1a(const char* data, size_t size)
{
    quint64 hash = 14695981039346656037ull;
    for (size_t i = 0; i < size; ++i) {
        hash ^= static_cast<unsigned char>(data[i]);
        hash *= 1099511628211ull;
    }
    return hash;
}

void appendField(std::string& out, const MDB_val& value)
{
    const quint32 n = static_cast<quint32>(value.mv_size);
    out.append(reinterpret_cast<const char*>(&n), sizeof n);
    out.append(static_cast<const char*>(value.mv_data), value.mv_size);
}

// Every entry of `dbi` in the transaction's view. Answers an LMDB return code.
int copyDatabase(MDB_txn* txn, MDB_dbi dbi, std::string& out)
{
    out.assign(kSettingsCopyHeader);
    MDB_cursor* cursor = nullptr;
    int rc = mdb_cursor_open(txn, dbi, &cursor);
    if (rc != 0)
        return rc;
    MDB_val key;
    MDB_val value;
    for (rc = mdb_cursor_get(cursor, &key, &value, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(cursor, &key, &value, MDB_NEXT)) {
        appendField(out, key);
        appendField(out, value);
    }
    mdb_cursor_close(cursor);
    if (rc != MDB_NOTFOUND)
        return rc;
    const quint64 hash = fnv1a(out.data(), out.size());
    out.append(reinterpret_cast<const char*>(&hash), sizeof hash);
    return 0;
}

// The entries of a settings copy; false when it is not one or does not hold together.
bool parseSettingsCopy(const QByteArray& file, std::vector<std::pair<QByteArray, QByteArray>>& out)
{
    const size_t header = sizeof kSettingsCopyHeader - 1;
    const size_t size = static_cast<size_t>(file.size());
    if (size < header + sizeof(quint64) || !file.startsWith(kSettingsCopyHeader))
        return false;
    const size_t end = size - sizeof(quint64);
    quint64 hash = 0;
    std::memcpy(&hash, file.constData() + end, sizeof hash);
    if (hash != fnv1a(file.constData(), end))
        return false;
    size_t at = header;
    while (at < end) {
        QByteArray fields[2];
        for (QByteArray& field : fields) {
            quint32 n = 0;
            if (end - at < sizeof n)
                return false;
            std::memcpy(&n, file.constData() + at, sizeof n);
            at += sizeof n;
            if (end - at < n)
                return false;
            field = QByteArray(file.constData() + at, static_cast<int>(n));
            at += n;
        }
        out.emplace_back(fields[0], fields[1]);
    }
    return true;
}

// Written on every commit that touches the default store (the library writes a usage
// record there at each workflow): the same content is skipped, and the copy is not
// synced, as the store's own commit already waited for the disk. A copy a crash left
// torn fails its hash and is not used.
void writeSettingsCopy(const QString& dir, const std::string& copy)
{
    static std::mutex mutex;
    static QHash<QString, quint64> written;
    const quint64 hash = fnv1a(copy.data(), copy.size());
    std::lock_guard<std::mutex> locker(mutex);
    const QString path = dir + QLatin1String(kSettingsCopyName);
    if (written.value(dir) == hash && QFileInfo::exists(path))
        return;
    QByteArray tmpl = QFile::encodeName(path) + ".XXXXXX";
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // created 0600
    bool ok = fd >= 0;
    if (ok) {
        ok = files::writeAll(fd,
                             QByteArray::fromRawData(copy.data(), static_cast<int>(copy.size())));
        ok = ::close(fd) == 0 && ok;
        ok = ok && ::rename(tmpl.constData(), QFile::encodeName(path).constData()) == 0;
        if (!ok)
            ::unlink(tmpl.constData());
    }
    if (ok) {
        written.insert(dir, hash);
        return;
    }
    static std::atomic<bool> named{false};
    if (!named.exchange(true))
        qWarning("kcc: cannot write the copy of the settings in %s: %s", qPrintable(dir),
                 std::strerror(errno));
}

bool isProjectStore(const QByteArray& name, QByteArray* project)
{
    if (!name.startsWith("kpx_"))
        return false;
    const int end = name.indexOf('_', 4);
    if (end < 0)
        return false;
    *project = name.left(end + 1);
    return true;
}

// Writes into the fresh store what could be read of the damaged one: every database
// walked to its end, except the databases of a project one of whose databases could not
// be read (a project half there would look up to date and never be downloaded again),
// and of the default store whatever was read, completed from the settings copy. Answers
// the one line that says what was copied and what could not be read.
QString restoreSalvage(MDB_env* env, const KccStoreCheck::Salvage& salvage, const QString& dir)
{
    QSet<QByteArray> brokenProjects;
    QStringList unread;
    for (const KccStoreCheck::Database& db : salvage.databases) {
        QByteArray project;
        if (!db.complete) {
            unread.append(QStringLiteral("%1 (after %2 entries)")
                              .arg(QString::fromUtf8(db.name))
                              .arg(db.entries.size()));
            if (isProjectStore(db.name, &project))
                brokenProjects.insert(project);
        }
    }
    if (!salvage.namesComplete)
        unread.append(salvage.databases.empty() ? QStringLiteral("every database")
                                                : QStringLiteral("the databases after the last "
                                                                 "one listed"));

    std::vector<std::pair<QByteArray, QByteArray>> settings;
    QSet<QByteArray> settingsKeys;
    bool settingsComplete = false;
    for (const KccStoreCheck::Database& db : salvage.databases) {
        if (db.name != kDefaultDbName)
            continue;
        settingsComplete = db.complete;
        for (const auto& entry : db.entries) {
            settings.push_back(entry);
            settingsKeys.insert(entry.first);
        }
    }
    int fromCopy = 0;
    if (!settingsComplete) {
        QByteArray file;
        std::vector<std::pair<QByteArray, QByteArray>> copied;
        if (files::readRegularFile(dir + QLatin1String(kSettingsCopyName), &file) &&
            parseSettingsCopy(file, copied)) {
            for (const auto& entry : copied) {
                if (!settingsKeys.contains(entry.first)) {
                    settings.push_back(entry);
                    ++fromCopy;
                }
            }
        }
    }

    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(env, nullptr, 0, &txn);
    int copiedEntries = 0;
    int copiedDbs = 0;
    const auto put = [&](const QByteArray& name,
                         const std::vector<std::pair<QByteArray, QByteArray>>& entries) {
        MDB_dbi dbi = 0;
        int result = mdb_dbi_open(txn, name.constData(), MDB_CREATE, &dbi);
        for (size_t i = 0; result == 0 && i < entries.size(); ++i) {
            MDB_val k{static_cast<size_t>(entries[i].first.size()),
                      const_cast<char*>(entries[i].first.constData())};
            MDB_val v{static_cast<size_t>(entries[i].second.size()),
                      const_cast<char*>(entries[i].second.constData())};
            result = validKeySize(k.mv_size) ? mdb_put(txn, dbi, &k, &v, 0) : 0;
        }
        if (result == 0 && name != kDefaultDbName) {
            copiedEntries += static_cast<int>(entries.size());
            ++copiedDbs;
        }
        return result;
    };
    for (const KccStoreCheck::Database& db : salvage.databases) {
        if (rc != 0)
            break;
        QByteArray project;
        if (db.name.isEmpty() || db.name == kDefaultDbName || !db.complete ||
            (isProjectStore(db.name, &project) && brokenProjects.contains(project)))
            continue;
        rc = put(db.name, db.entries);
    }
    if (rc == 0 && !settings.empty()) {
        rc = put(QByteArray(kDefaultDbName), settings);
        if (rc == 0 && settings.size() > static_cast<size_t>(fromCopy)) {
            copiedEntries += static_cast<int>(settings.size()) - fromCopy;
            ++copiedDbs;
        }
    }
    if (rc == 0)
        rc = mdb_txn_commit(txn);
    else if (txn)
        mdb_txn_abort(txn);
    if (rc != 0)
        return QStringLiteral(
                   "nothing could be copied from the damaged store into the fresh "
                   "one: %1")
            .arg(QString::fromLocal8Bit(mdb_strerror(rc)));
    for (const QByteArray& project : qAsConst(brokenProjects))
        unread.append(QStringLiteral("%1* (left out whole)").arg(QString::fromUtf8(project)));
    QString line = QStringLiteral("copied %1 entries of %2 databases from the damaged store")
                       .arg(copiedEntries)
                       .arg(copiedDbs);
    if (fromCopy > 0)
        line += QStringLiteral(", %1 settings from their copy").arg(fromCopy);
    line += unread.isEmpty() ? QStringLiteral("; nothing was lost")
                             : QStringLiteral("; could not be read: %1").arg(unread.join(", "));
    return line;
}

}  // namespace

QByteArray KccEnvironment::dbName(const QString& store)
{
    return store.isEmpty() ? QByteArray(kDefaultDbName) : store.toUtf8();
}

KccEnvironment::KccEnvironment() : m_initialMapSize(kDefaultMapSize) {}

KccEnvironment::~KccEnvironment()
{
    if (!forkedChild())
        close();
}

bool KccEnvironment::forkedChild() const
{
    return m_ownerPid != 0 && m_ownerPid != currentPid();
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
    // An allocation that fails inside the transaction (std::bad_alloc) aborts it, so
    // nothing of the request is written; execute() turns it into ENOMEM.
    struct AbortOnThrow
    {
        MDB_txn* txn;
        const int entered = std::uncaught_exceptions();
        ~AbortOnThrow()
        {
            if (txn && std::uncaught_exceptions() > entered)
                mdb_txn_abort(txn);
        }
    } abortOnThrow{txn};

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

    p.bytes = 0;
    std::string value;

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
        for (const OpRef& op : store.ops) {
            MDB_val k = p.keyOf(store, op);
            if (Prepared::isPut(store, op)) {
                MDB_val v = p.valueOf(store, op, value);
                p.bytes += k.mv_size + v.mv_size;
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
    p.settingsCopy.clear();
    for (const PreparedStore& store : p.stores) {
        if (rc == 0 && store.name == kDefaultDbName)
            rc = copyDatabase(txn, store.dbi, p.settingsCopy);
    }
    if (rc != 0) {
        mdb_txn_abort(txn);
        return rc;
    }
    abortOnThrow.txn = nullptr;  // committed or freed by the commit, whatever it answers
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
    const std::size_t needed = p.bytes;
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

QString KccEnvironment::fileLost() const
{
    std::shared_lock<std::shared_mutex> locker(m_envLock);
    if (!m_env || m_broken || forkedChild())
        return QString();
    return fileLostLocked();
}

// Caller holds envLock (read or write).
QString KccEnvironment::fileLostLocked() const
{
    int fd = -1;
    struct stat mapped;
    if (mdb_env_get_fd(m_env, &fd) != 0 || ::fstat(fd, &mapped) != 0)
        return QString();
    const QString path = m_dir + QStringLiteral("/data.mdb");
    struct stat named;
    if (::stat(QFile::encodeName(path).constData(), &named) != 0)
        return QStringLiteral("the store file %1 was removed while the store was open").arg(path);
    if (named.st_dev != mapped.st_dev || named.st_ino != mapped.st_ino)
        return QStringLiteral("the store file %1 was replaced while the store was open").arg(path);
    return QString();
}

int KccEnvironment::execute(const kccstore::Request& request)
{
    // A request too large for the memory left fails as a whole, the store unchanged,
    // instead of ending the process on the writer thread.
    try {
        return executeRequest(request);
    } catch (const std::bad_alloc&) {
        qWarning("kcc: out of memory while writing the store; nothing was written");
        return ENOMEM;
    }
}

int KccEnvironment::executeRequest(const kccstore::Request& request)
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
            const QString lost = fileLostLocked();
            if (!lost.isEmpty()) {
                qWarning("kcc: %s; nothing written", qPrintable(lost));
                return ENOENT;
            }
            rc = runTransaction(p);
        }
        if (rc == MDB_MAP_FULL) {
            if (!remap(true))
                return rc;
        } else if (rc == MDB_MAP_RESIZED) {
            if (!remap(false))
                return rc;
        } else {
            if (rc == 0 && !p.settingsCopy.empty())
                writeSettingsCopy(m_dir, p.settingsCopy);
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

namespace {

// Writes the settings copy when there is none yet (a store from before it was kept) or
// the default store was just restored. Runs before the environment is shared.
void refreshSettingsCopy(MDB_env* env, const QString& dir, bool always)
{
    if (!always && QFileInfo::exists(dir + QLatin1String(kSettingsCopyName)))
        return;
    MDB_txn* txn = nullptr;
    if (mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) != 0)
        return;
    MDB_dbi dbi = 0;
    std::string copy;
    const int rc = mdb_dbi_open(txn, kDefaultDbName, 0, &dbi);
    const bool copied = rc == 0 && copyDatabase(txn, dbi, copy) == 0;
    mdb_txn_commit(txn);
    if (copied)
        writeSettingsCopy(dir, copy);
}

}  // namespace

bool KccEnvironment::open(const QString& dir)
{
    const QString& clean = dir;
    m_openError.clear();
    m_movedAside.clear();
    m_damage.clear();
    m_salvage.clear();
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
            m_openError =
                QStringLiteral("%1 is a symbolic link; the store is not opened through it")
                    .arg(file);
            qWarning("kcc: %s", qPrintable(m_openError));
            return false;
        }
    }
    QString why;
    KccStoreCheck::Salvage salvage;
    bool salvaging = false;
    if (KccStoreCheck::check(clean, &why) == KccStoreCheck::Damaged) {
        // Mapping a damaged file would crash the process at the first missing page; the
        // file is kept for inspection and the store starts empty.
        const QString kept = KccStoreCheck::moveAside(clean);
        if (kept.isEmpty()) {
            m_openError =
                QStringLiteral(
                    "the store file %1/data.mdb is damaged (%2) and cannot be moved aside: %3")
                    .arg(clean, why, QString::fromLocal8Bit(std::strerror(errno)));
            qWarning("kcc: %s", qPrintable(m_openError));
            return false;
        }
        m_movedAside = kept;
        m_damage = why;
        qWarning("kcc: the store file was damaged (%s); kept as %s, starting on a fresh store",
                 qPrintable(why), qPrintable(kept));
        salvage = KccStoreCheck::salvage(kept);
        salvaging = true;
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
    if (salvaging) {
        m_salvage = restoreSalvage(env, salvage, clean);
        qWarning("kcc: %s", qPrintable(m_salvage));
    }
    refreshSettingsCopy(env, clean, salvaging);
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
        m_ownerPid = currentPid();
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
