/*
 * Judges whether an LMDB data file is sound, and copies out what can still be read of a damaged
 * one. check() reads the two meta pages with plain file reads, then lets a forked child walk the
 * entries through LMDB, so that a crash or a hang hits the child and not the host. salvage() also
 * works through children, which stream records over a pipe; parseRecords() rebuilds the databases
 * from them, and a new child resumes after the database that stopped the last one. moveAside()
 * renames the file to make room for a fresh one. No state is kept between calls.
 */
#include "kccstorecheck.h"

#include <QDateTime>
#include <QFile>

#include <lmdb.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace khost {

namespace {

// The on-disk layout of an LMDB 0.9 meta page on a 64-bit build: a 16-byte page header
// (page number, pad, flags, lower, upper) followed by the meta record.
constexpr std::uint32_t kMagic = 0xBEEFC0DE;
constexpr std::uint32_t kDataVersion = 1;
constexpr std::uint16_t kMetaPageFlag = 0x08;
// A root with all bits set marks an empty tree, which has no root page; metaSane() lets it pass
// the range check.
constexpr std::uint64_t kInvalidPage = ~std::uint64_t(0);
constexpr std::size_t kHeaderSize = 16;

// Filled straight from file bytes, so order and width of the fields are fixed. 4 + 2 + 2 bytes and
// five 8-byte numbers give 48 with no padding.
struct DbRecord
{
    std::uint32_t pad;  // the free database's pad holds the page size
    std::uint16_t flags;
    std::uint16_t depth;
    std::uint64_t branchPages;
    std::uint64_t leafPages;
    std::uint64_t overflowPages;
    std::uint64_t entries;
    std::uint64_t root;
};

// The fields before the databases take 24 bytes, the two records 96 and the last two numbers 16,
// together the 136 asserted below.
struct MetaRecord
{
    std::uint32_t magic;
    std::uint32_t version;
    std::uint64_t address;
    std::uint64_t mapSize;
    DbRecord dbs[2];  // free pages, main
    std::uint64_t lastPage;
    std::uint64_t txnId;
};

static_assert(sizeof(DbRecord) == 48, "LMDB database record layout");
static_assert(sizeof(MetaRecord) == 136, "LMDB meta record layout");

// pread() may deliver less than asked, so the loop continues behind the bytes it has. End of file
// before `size` bytes answers false, as does an error other than EINTR.
bool readAt(int fd, void* buffer, std::size_t size, off_t offset)
{
    char* out = static_cast<char*>(buffer);
    while (size > 0) {
        const ssize_t got = ::pread(fd, out, size, offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        out += got;
        size -= std::size_t(got);
        offset += got;
    }
    return true;
}

// Checks one meta page at `offset`; fills `meta` when its header reads.
bool metaSane(int fd, off_t offset, std::uint64_t fileSize, MetaRecord& meta, QString* reason)
{
    unsigned char header[kHeaderSize];
    if (!readAt(fd, header, sizeof header, offset) ||
        !readAt(fd, &meta, sizeof meta, offset + off_t(kHeaderSize))) {
        *reason = QStringLiteral("a meta page is missing");
        return false;
    }
    std::uint16_t flags = 0;
    // The flags follow the 8-byte page number and the 2-byte pad, hence offset 10. Copying them
    // avoids an unaligned access.
    std::memcpy(&flags, header + 10, sizeof flags);
    if (!(flags & kMetaPageFlag) || meta.magic != kMagic) {
        *reason = QStringLiteral("a meta page is not an LMDB meta page");
        return false;
    }
    if (meta.version != kDataVersion) {
        *reason = QStringLiteral("a meta page names data format %1").arg(meta.version);
        return false;
    }
    // Checked before the division below, which a page size of 0 would break. A power of two shares
    // no bit with the number below it: 4096 & 4095 is 0, while 5000 & 4999 is 4992 and is refused.
    const std::uint64_t pageSize = meta.dbs[0].pad;
    if (pageSize < 512 || pageSize > 65536 || (pageSize & (pageSize - 1)) != 0) {
        *reason = QStringLiteral("a meta page names page size %1").arg(pageSize);
        return false;
    }
    // Pages count from 0, so the last page must be lower than the number of whole pages. A file of
    // 8192 bytes with 4096-byte pages has 2 pages, and only last page 1 passes; a file cut short
    // fails here.
    const std::uint64_t pages = fileSize / pageSize;
    if (meta.lastPage < 1 || meta.lastPage >= pages) {
        *reason = QStringLiteral("the file holds %1 bytes, its meta page names page %2 of %3 bytes")
                      .arg(fileSize)
                      .arg(meta.lastPage)
                      .arg(pageSize);
        return false;
    }
    for (const DbRecord& db : meta.dbs) {
        // Pages 0 and 1 are the meta pages, so a tree can start at page 2 at the earliest.
        if (db.root != kInvalidPage && (db.root < 2 || db.root > meta.lastPage)) {
            *reason = QStringLiteral("a meta page names a root page beyond its last page");
            return false;
        }
    }
    return true;
}

KccStoreCheck::Verdict checkMetaPages(const QByteArray& path, QString* reason)
{
    // With O_NOFOLLOW a symbolic link fails to open and ends as Unchecked, like a file without
    // read permission. Unchecked means that nothing was learned about the contents.
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        *reason = QString::fromLocal8Bit(std::strerror(errno));
        return KccStoreCheck::Unchecked;
    }
    struct stat st;
    // Damaged is the starting value, so a failed metaSane() needs no branch of its own; the reason
    // is already filled in by then.
    KccStoreCheck::Verdict verdict = KccStoreCheck::Damaged;
    MetaRecord first = {};
    MetaRecord second = {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *reason = QStringLiteral("not a regular file");
        verdict = KccStoreCheck::Unchecked;
    } else if (metaSane(fd, 0, std::uint64_t(st.st_size), first, reason) &&
               metaSane(fd, off_t(first.dbs[0].pad), std::uint64_t(st.st_size), second, reason)) {
        // The second page was read at the offset given by the page size in the first, for instance
        // 4096. Both must agree, since that size decides where every page lies.
        if (first.dbs[0].pad != second.dbs[0].pad)
            *reason = QStringLiteral("the meta pages name different page sizes");
        else
            verdict = KccStoreCheck::Sound;
    }
    ::close(fd);
    return verdict;
}

// Touches one byte per page of a value, so that a page beyond the file faults here.
unsigned touch(const MDB_val& value)
{
    unsigned sum = 0;
    const auto* bytes = static_cast<const unsigned char*>(value.mv_data);
    // Steps of 1024 bytes plus the last byte: a value of 2500 bytes is read at 0, 1024, 2048 and
    // 2499. An empty value is not read at all.
    for (std::size_t i = 0; i < value.mv_size; i += 1024)
        sum += bytes[i];
    if (value.mv_size > 0)
        sum += bytes[value.mv_size - 1];
    return sum;
}

// Exit codes of the walking child.
constexpr int kWalkSound = 0;
constexpr int kWalkDamaged = 1;
constexpr int kWalkUnchecked = 2;

// Visits the entries of one database in key order. The volatile sum keeps the compiler from
// dropping the reads in touch(), whose only purpose is to fault on a bad page. Reaching the end
// answers 0, other LMDB codes are passed on.
int walkCursor(MDB_txn* txn, MDB_dbi dbi, volatile unsigned& sum)
{
    MDB_cursor* cursor = nullptr;
    int rc = mdb_cursor_open(txn, dbi, &cursor);
    if (rc != 0)
        return rc;
    MDB_val key;
    MDB_val value;
    for (rc = mdb_cursor_get(cursor, &key, &value, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(cursor, &key, &value, MDB_NEXT)) {
        sum = sum + touch(key) + touch(value);
    }
    mdb_cursor_close(cursor);
    return rc == MDB_NOTFOUND ? 0 : rc;
}

// Runs in the child: only LMDB and plain C calls, then _exit().
[[noreturn]] void walkAndExit(const char* dir)
{
    MDB_env* env = nullptr;
    int rc = mdb_env_create(&env);
    if (rc == 0)
        rc = mdb_env_set_maxdbs(env, 4096);
    if (rc == 0)
        rc = mdb_env_open(env, dir, MDB_RDONLY | MDB_NOTLS, 0600);
    // Only codes that speak about the file's contents count as damage. Others, such as missing
    // permission or memory, leave the verdict open.
    if (rc != 0)
        ::_exit(rc == MDB_INVALID || rc == MDB_VERSION_MISMATCH || rc == MDB_CORRUPTED
                    ? kWalkDamaged
                    : kWalkUnchecked);
    MDB_txn* txn = nullptr;
    rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
    if (rc != 0)
        ::_exit(rc == MDB_CORRUPTED || rc == MDB_PAGE_NOTFOUND ? kWalkDamaged : kWalkUnchecked);
    MDB_dbi main = 0;
    rc = mdb_dbi_open(txn, nullptr, 0, &main);
    volatile unsigned sum = 0;
    // The main database is walked as plain data first; the loop below then opens the named
    // databases found in it.
    if (rc == 0)
        rc = walkCursor(txn, main, sum);
    // Every key of the main database names a named database.
    MDB_cursor* names = nullptr;
    if (rc == 0)
        rc = mdb_cursor_open(txn, main, &names);
    MDB_val key;
    MDB_val value;
    char name[512];
    // If an earlier call failed, step takes over its code and the loop is skipped, so the exit
    // code below still reports that failure.
    int step = rc == 0 ? mdb_cursor_get(names, &key, &value, MDB_FIRST) : rc;
    while (rc == 0 && step == 0) {
        // mdb_dbi_open() wants a terminated string, and 511 bytes plus the NUL just fill the
        // buffer. Keys that cannot be such a name are passed over.
        if (key.mv_size > 0 && key.mv_size < sizeof name &&
            std::memchr(key.mv_data, '\0', key.mv_size) == nullptr) {
            std::memcpy(name, key.mv_data, key.mv_size);
            name[key.mv_size] = '\0';
            MDB_dbi dbi = 0;
            const int opened = mdb_dbi_open(txn, name, 0, &dbi);
            if (opened == 0) {
                rc = walkCursor(txn, dbi, sum);
                // Handles are few; each one is given back before the next is opened.
                mdb_dbi_close(env, dbi);
            } else if (opened != MDB_INCOMPATIBLE) {  // a plain key of the main database
                rc = opened;
            }
        }
        if (rc == 0)
            step = mdb_cursor_get(names, &key, &value, MDB_NEXT);
    }
    // The loop stops either with rc set or with a final step code. MDB_NOTFOUND is the regular end
    // of the names; another code means that the main database could not be read further.
    if (rc == 0 && step != MDB_NOTFOUND)
        rc = step;
    // Running out of handles says nothing about the pages.
    ::_exit(rc == 0 || rc == MDB_DBS_FULL ? kWalkSound : kWalkDamaged);
}

// Forks, lets the child walk the store and turns its end into a verdict: death by a signal or
// kWalkDamaged means Damaged, kWalkSound means Sound, anything else Unchecked. The child is reaped
// on the normal path and after a timeout, so no zombie stays behind.
KccStoreCheck::Verdict walkInChild(const QByteArray& dir, QString* reason, int timeoutMs)
{
    const pid_t child = ::fork();
    if (child < 0) {
        *reason = QStringLiteral("cannot start the store check: %1")
                      .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return KccStoreCheck::Unchecked;
    }
    if (child == 0) {
        // Default actions, so that a fault ends the child instead of a handler the
        // parent installed (sanitizers included) doing work in it.
        ::signal(SIGBUS, SIG_DFL);
        ::signal(SIGSEGV, SIG_DFL);
        ::signal(SIGABRT, SIG_DFL);
        // LMDB's own assertions on a damaged page would land on the caller's stderr.
        const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (quiet >= 0)
            ::dup2(quiet, STDERR_FILENO);
        // Does not return: the child leaves through _exit(), so it never runs the parent's exit
        // handlers or flushes its copied output buffers.
        walkAndExit(dir.constData());
    }
    int status = 0;
    const qint64 deadline = QDateTime::currentMSecsSinceEpoch() + timeoutMs;
    for (;;) {
        // WNOHANG makes waitpid() answer 0 while the child still runs; the loop then checks the
        // deadline and sleeps 2 ms.
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child)
            break;
        if (done < 0 && errno != EINTR) {
            *reason = QStringLiteral("the store check vanished");
            return KccStoreCheck::Unchecked;
        }
        // A walk that does not end counts as damage, since broken page links can lead in circles.
        // The blocking waitpid() after SIGKILL collects the child.
        if (QDateTime::currentMSecsSinceEpoch() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            *reason =
                QStringLiteral("walking its pages did not end within %1 s").arg(timeoutMs / 1000);
            return KccStoreCheck::Damaged;
        }
        const struct timespec pause = {0, 2 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
    if (WIFSIGNALED(status)) {
        *reason = QStringLiteral("reading its pages crashed (%1)")
                      .arg(QString::fromLatin1(::strsignal(WTERMSIG(status))));
        return KccStoreCheck::Damaged;
    }
    // WEXITSTATUS() has a meaning only after a normal exit, so another kind of end is mapped to
    // kWalkUnchecked.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : kWalkUnchecked;
    if (code == kWalkDamaged) {
        *reason = QStringLiteral("LMDB found damaged pages");
        return KccStoreCheck::Damaged;
    }
    if (code != kWalkSound) {
        *reason = QStringLiteral("the store check could not open it");
        return KccStoreCheck::Unchecked;
    }
    return KccStoreCheck::Sound;
}

// ---- salvage ---------------------------------------------------------------------

// Records the salvaging child writes to its pipe: a tag byte, then sizes as 32-bit
// numbers in host order. 'N' name of a database (in the main database's order), 'L' the
// list of names ended, 'B' index of the database now walked, 'E' key and value of one
// of its entries, 'C' that database walked to its end.
bool writeFully(int fd, const void* data, std::size_t size)
{
    const char* p = static_cast<const char*>(data);
    // A pipe may take only part of the data, so the rest is sent in further rounds. A size of 0
    // succeeds without a write.
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= std::size_t(n);
    }
    return true;
}

// Each field is its 4-byte length and its bytes. For tag 'E', key "ab" and value "xyz" that makes
// 1 + 4 + 2 + 4 + 3 = 14 bytes. A null pointer leaves the field out, while an empty value is still
// sent as length 0; parseRecords() relies on this.
bool writeRecord(int fd, char tag, const MDB_val* first, const MDB_val* second)
{
    if (!writeFully(fd, &tag, 1))
        return false;
    for (const MDB_val* value : {first, second}) {
        if (!value)
            continue;
        const std::uint32_t size = std::uint32_t(value->mv_size);
        if (!writeFully(fd, &size, sizeof size) || !writeFully(fd, value->mv_data, size))
            return false;
    }
    return true;
}

// Runs in the child: only LMDB and plain C calls, then _exit(). Walks the databases
// from index `from` on.
[[noreturn]] void salvageAndExit(const char* file, std::uint32_t from, int out)
{
    MDB_env* env = nullptr;
    int rc = mdb_env_create(&env);
    if (rc == 0)
        rc = mdb_env_set_maxdbs(env, 4096);
    // The path is the data file itself, which may have been renamed, hence MDB_NOSUBDIR.
    // MDB_NOLOCK does without a lock file, so none is created beside it.
    if (rc == 0)
        rc = mdb_env_open(env, file, MDB_RDONLY | MDB_NOTLS | MDB_NOSUBDIR | MDB_NOLOCK, 0600);
    MDB_txn* txn = nullptr;
    if (rc == 0)
        rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
    MDB_dbi main = 0;
    if (rc == 0)
        rc = mdb_dbi_open(txn, nullptr, 0, &main);
    // salvage() only asks whether the exit code is kWalkSound, so the kind of failure makes no
    // difference to it.
    if (rc != 0)
        ::_exit(kWalkDamaged);
    // The names first: each one is a named database unless it holds a plain value.
    std::vector<std::string> names;
    MDB_cursor* cursor = nullptr;
    if (mdb_cursor_open(txn, main, &cursor) != 0)
        ::_exit(kWalkDamaged);
    MDB_val key;
    MDB_val value;
    int step = mdb_cursor_get(cursor, &key, &value, MDB_FIRST);
    for (; step == 0; step = mdb_cursor_get(cursor, &key, &value, MDB_NEXT)) {
        // Skipped keys get no index. Every child applies the same test to the same file, so an
        // index means the same name in each child and in the parent's list.
        if (key.mv_size == 0 || key.mv_size >= 512 ||
            std::memchr(key.mv_data, '\0', key.mv_size) != nullptr)
            continue;
        names.emplace_back(static_cast<const char*>(key.mv_data), key.mv_size);
        // Only the first child sends the names. Later ones rebuild the list for themselves,
        // because the parent already has it.
        if (from == 0 && !writeRecord(out, 'N', &key, nullptr))
            ::_exit(kWalkUnchecked);
    }
    mdb_cursor_close(cursor);
    if (step != MDB_NOTFOUND)
        ::_exit(kWalkDamaged);
    if (from == 0 && !writeRecord(out, 'L', nullptr, nullptr))
        ::_exit(kWalkUnchecked);
    // names is complete before this loop, so `from` can skip databases handled by earlier children
    // without opening them.
    for (std::uint32_t i = from; i < names.size(); ++i) {
        MDB_dbi dbi = 0;
        const int opened = mdb_dbi_open(txn, names[i].c_str(), 0, &dbi);
        if (opened == MDB_INCOMPATIBLE)
            continue;  // a plain key of the main database
        MDB_val index{sizeof i, &i};
        // Sent before the result of the open is looked at, so that the parent knows which database
        // stopped the child even if the next step ends it.
        if (!writeRecord(out, 'B', &index, nullptr))
            ::_exit(kWalkUnchecked);
        if (opened != 0)
            ::_exit(kWalkDamaged);
        rc = mdb_cursor_open(txn, dbi, &cursor);
        for (step = rc == 0 ? mdb_cursor_get(cursor, &key, &value, MDB_FIRST) : rc; step == 0;
             step = mdb_cursor_get(cursor, &key, &value, MDB_NEXT)) {
            if (!writeRecord(out, 'E', &key, &value))
                ::_exit(kWalkUnchecked);
        }
        // Leaving without a 'C' record keeps the database marked incomplete; the entries already
        // sent stay in the result.
        if (step != MDB_NOTFOUND)
            ::_exit(kWalkDamaged);
        mdb_cursor_close(cursor);
        mdb_dbi_close(env, dbi);
        if (!writeRecord(out, 'C', nullptr, nullptr))
            ::_exit(kWalkUnchecked);
    }
    ::_exit(kWalkSound);
}

// Takes the records out of what the child wrote; answers the bytes used.
std::size_t parseRecords(const QByteArray& buffer, KccStoreCheck::Salvage& result,
                         std::vector<QByteArray>& names, int& current)
{
    // `at` moves only over whole records. If a record of 14 bytes has arrived up to byte 10, the
    // function answers the offset where it starts, and the caller keeps those bytes until more are
    // read.
    std::size_t at = 0;
    const std::size_t size = std::size_t(buffer.size());
    const char* data = buffer.constData();
    // Reads one length and its bytes, and moves pos only when both are there. Otherwise it answers
    // false and nothing is consumed.
    auto field = [&](std::size_t& pos, QByteArray& out) {
        std::uint32_t n = 0;
        if (pos + sizeof n > size)
            return false;
        std::memcpy(&n, data + pos, sizeof n);
        if (pos + sizeof n + n > size)
            return false;
        out = QByteArray(data + pos + sizeof n, int(n));
        pos += sizeof n + n;
        return true;
    };
    while (at < size) {
        // Works on a copy of the offset, so that a record whose second field is still missing is
        // parsed again from its tag next time.
        std::size_t pos = at + 1;
        const char tag = data[at];
        QByteArray first;
        QByteArray second;
        if (tag == 'N' || tag == 'B') {
            if (!field(pos, first))
                break;
        } else if (tag == 'E') {
            if (!field(pos, first) || !field(pos, second))
                break;
        }
        if (tag == 'N') {
            names.push_back(first);
        } else if (tag == 'L') {
            result.namesComplete = true;
        } else if (tag == 'B') {
            std::uint32_t index = 0;
            // The copy is limited to the bytes received, and index starts at 0, so a short field
            // cannot cause a read past its end.
            std::memcpy(&index, first.constData(),
                        std::min<std::size_t>(sizeof index, first.size()));
            // Kept by the caller across calls, because the entries of one database usually arrive
            // in several chunks. It also tells salvage() where the child stopped.
            current = int(index);
            KccStoreCheck::Database db;
            // An index outside the received names gives a database with an empty name rather than
            // an access out of range.
            db.name = index < names.size() ? names[index] : QByteArray();
            result.databases.push_back(std::move(db));
        } else if (tag == 'E' && current >= 0 && !result.databases.empty()) {
            // Entries go to the database opened by the latest 'B' record; without one they are
            // ignored.
            result.databases.back().entries.emplace_back(first, second);
        } else if (tag == 'C' && current >= 0 && !result.databases.empty()) {
            result.databases.back().complete = true;
        }
        at = pos;
    }
    return at;
}

}  // namespace

// Combines a quick look at the meta pages with the full walk, which starts only if that look found
// them sound. timeoutMs limits the walk alone. A null `reason` is allowed, the text then goes to a
// local string.
KccStoreCheck::Verdict KccStoreCheck::check(const QString& dir, QString* reason, int timeoutMs)
{
    QString ignored;
    QString& why = reason ? *reason : ignored;
    const QByteArray data = QFile::encodeName(dir + QStringLiteral("/data.mdb"));
    struct stat st;
    // A missing file is Sound, as a new store has none yet. lstat() does not follow a symbolic
    // link, so a link is refused below as not regular.
    if (::lstat(data.constData(), &st) != 0)
        return errno == ENOENT ? Sound
                               : (why = QString::fromLocal8Bit(std::strerror(errno)), Unchecked);
    if (!S_ISREG(st.st_mode)) {
        why = QStringLiteral("data.mdb is not a regular file");
        return Unchecked;
    }
    // LMDB creates the file empty and then writes both meta pages: an empty file, or one
    // another process is initialising this very moment, is not damage. A failed meta check
    // is therefore tried again a few times before it counts.
    if (st.st_size == 0)
        return Sound;
    Verdict meta = checkMetaPages(data, &why);
    // Only Damaged is retried, three times at intervals of 100 ms, so a file that stays bad costs
    // about 300 ms more. Unchecked is returned at once.
    for (int retry = 0; meta == Damaged && retry < 3; ++retry) {
        const struct timespec pause = {0, 100 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
        meta = checkMetaPages(data, &why);
    }
    if (meta != Sound)
        return meta;
    return walkInChild(QFile::encodeName(dir), &why, timeoutMs);
}

// Answers what could be read, in part if need be. With databases a, b and c and a crash in b, the
// first child delivers a whole and some of b, current is 1, and the next child starts at index 2
// with c. The deadline covers all children together, not each one.
KccStoreCheck::Salvage KccStoreCheck::salvage(const QString& file, int timeoutMs)
{
    Salvage result;
    const QByteArray native = QFile::encodeName(file);
    std::vector<QByteArray> names;
    const qint64 deadline = QDateTime::currentMSecsSinceEpoch() + timeoutMs;
    std::uint32_t from = 0;
    // One child per run of databases it could walk; each failed database ends a child.
    for (;;) {
        // The parent must close its own copy of the write end after the fork, otherwise read()
        // would never report the end of the stream when the child is gone.
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            break;
        const pid_t child = ::fork();
        if (child < 0) {
            ::close(fds[0]);
            ::close(fds[1]);
            break;
        }
        if (child == 0) {
            ::close(fds[0]);
            ::signal(SIGBUS, SIG_DFL);
            ::signal(SIGSEGV, SIG_DFL);
            ::signal(SIGABRT, SIG_DFL);
            ::signal(SIGPIPE, SIG_DFL);
            const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (quiet >= 0)
                ::dup2(quiet, STDERR_FILENO);
            salvageAndExit(native.constData(), from, fds[1]);
        }
        ::close(fds[1]);
        int current = -1;
        // Holds the bytes of a record that is not complete yet. It starts empty for each child, so
        // a record cut off by a crash is dropped and cannot mix with the next child's output.
        QByteArray pending;
        char chunk[65536];
        bool late = false;
        for (;;) {
            // Checked before each wait, so a child that keeps sending data cannot push the loop
            // past the deadline.
            const qint64 left = deadline - QDateTime::currentMSecsSinceEpoch();
            if (left <= 0) {
                late = true;
                break;
            }
            struct pollfd wait = {fds[0], POLLIN, 0};
            // Waits for the time left but at most one second: 5000 ms left waits 1000, 250 ms left
            // waits 250. A timeout just returns to the deadline check.
            const int ready = ::poll(&wait, 1, int(std::min<qint64>(left, 1000)));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                continue;
            const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            // 0 is the end of the stream, when the child has exited or died. How it ended is
            // learned from waitpid() below.
            if (n <= 0)
                break;
            pending.append(chunk, int(n));
            const std::size_t used = parseRecords(pending, result, names, current);
            // Removes only the bytes that parseRecords() used up; an unfinished record stays at
            // the front for the next chunk.
            pending.remove(0, int(used));
        }
        ::close(fds[0]);
        if (late)
            ::kill(child, SIGKILL);
        // Each child is collected before the next one is started. After a SIGKILL the wait is
        // short, and EINTR repeats it.
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        if (late || (WIFEXITED(status) && WEXITSTATUS(status) == kWalkSound))
            break;
        // current is reset to -1 for each child, so one that stops before its first 'B' record
        // ends the salvage. Without this test the loop could start the same failing child again
        // until the deadline.
        if (!result.namesComplete || current < 0)
            break;  // the list of databases itself is unreadable
        // The database the child died in stays incomplete; walk on after it.
        from = std::uint32_t(current) + 1;
        // If the failed database was the last one, there is nothing left to walk: with 3 names and
        // a stop at index 2, from becomes 3.
        if (from >= names.size())
            break;
    }
    return result;
}

// Renames within the same folder, so no data is copied. Answers the new path, or an empty string
// if the rename failed, in which case the lock file is left alone too. On success the lock file is
// removed, as it belongs to the file just moved.
QString KccStoreCheck::moveAside(const QString& dir)
{
    const QString from = dir + QStringLiteral("/data.mdb");
    // The UTC time down to the millisecond keeps the names of successive damaged files apart and
    // in order of time.
    QString to = from + QStringLiteral(".damaged-") +
                 QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddTHHmmsszzzZ"));
    for (int n = 1; QFile::exists(to) && n < 100; ++n)
        to = to.section(QLatin1Char('~'), 0, 0) + QStringLiteral("~%1").arg(n);
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
        return QString();
    ::unlink(QFile::encodeName(dir + QStringLiteral("/lock.mdb")).constData());
    return to;
}

}  // namespace khost
