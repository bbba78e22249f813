#include "kccstorecheck.h"

#include <QDateTime>
#include <QFile>

#include <lmdb.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace khost {

namespace {

// The on-disk layout of an LMDB 0.9 meta page on a 64-bit build: a 16-byte page header
// (page number, pad, flags, lower, upper) followed by the meta record.
constexpr std::uint32_t kMagic = 0xBEEFC0DE;
constexpr std::uint32_t kDataVersion = 1;
constexpr std::uint16_t kMetaPageFlag = 0x08;
constexpr std::uint64_t kInvalidPage = ~std::uint64_t(0);
constexpr std::size_t kHeaderSize = 16;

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
    std::memcpy(&flags, header + 10, sizeof flags);
    if (!(flags & kMetaPageFlag) || meta.magic != kMagic) {
        *reason = QStringLiteral("a meta page is not an LMDB meta page");
        return false;
    }
    if (meta.version != kDataVersion) {
        *reason = QStringLiteral("a meta page names data format %1").arg(meta.version);
        return false;
    }
    const std::uint64_t pageSize = meta.dbs[0].pad;
    if (pageSize < 512 || pageSize > 65536 || (pageSize & (pageSize - 1)) != 0) {
        *reason = QStringLiteral("a meta page names page size %1").arg(pageSize);
        return false;
    }
    const std::uint64_t pages = fileSize / pageSize;
    if (meta.lastPage < 1 || meta.lastPage >= pages) {
        *reason = QStringLiteral("the file holds %1 bytes, its meta page names page %2 of %3 bytes")
                      .arg(fileSize)
                      .arg(meta.lastPage)
                      .arg(pageSize);
        return false;
    }
    for (const DbRecord& db : meta.dbs) {
        if (db.root != kInvalidPage && (db.root < 2 || db.root > meta.lastPage)) {
            *reason = QStringLiteral("a meta page names a root page beyond its last page");
            return false;
        }
    }
    return true;
}

KccStoreCheck::Verdict checkMetaPages(const QByteArray& path, QString* reason)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        *reason = QString::fromLocal8Bit(std::strerror(errno));
        return KccStoreCheck::Unchecked;
    }
    struct stat st;
    KccStoreCheck::Verdict verdict = KccStoreCheck::Damaged;
    MetaRecord first = {};
    MetaRecord second = {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *reason = QStringLiteral("not a regular file");
        verdict = KccStoreCheck::Unchecked;
    } else if (metaSane(fd, 0, std::uint64_t(st.st_size), first, reason) &&
               metaSane(fd, off_t(first.dbs[0].pad), std::uint64_t(st.st_size), second, reason)) {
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
    if (rc == 0)
        rc = walkCursor(txn, main, sum);
    // Every key of the main database names a named database.
    MDB_cursor* names = nullptr;
    if (rc == 0)
        rc = mdb_cursor_open(txn, main, &names);
    MDB_val key;
    MDB_val value;
    char name[512];
    int step = rc == 0 ? mdb_cursor_get(names, &key, &value, MDB_FIRST) : rc;
    while (rc == 0 && step == 0) {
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
    if (rc == 0 && step != MDB_NOTFOUND)
        rc = step;
    // Running out of handles says nothing about the pages.
    ::_exit(rc == 0 || rc == MDB_DBS_FULL ? kWalkSound : kWalkDamaged);
}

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
        walkAndExit(dir.constData());
    }
    int status = 0;
    const qint64 deadline = QDateTime::currentMSecsSinceEpoch() + timeoutMs;
    for (;;) {
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child)
            break;
        if (done < 0 && errno != EINTR) {
            *reason = QStringLiteral("the store check vanished");
            return KccStoreCheck::Unchecked;
        }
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

}  // namespace

KccStoreCheck::Verdict KccStoreCheck::check(const QString& dir, QString* reason, int timeoutMs)
{
    QString ignored;
    QString& why = reason ? *reason : ignored;
    const QByteArray data = QFile::encodeName(dir + QStringLiteral("/data.mdb"));
    struct stat st;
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
    for (int retry = 0; meta == Damaged && retry < 3; ++retry) {
        const struct timespec pause = {0, 100 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
        meta = checkMetaPages(data, &why);
    }
    if (meta != Sound)
        return meta;
    return walkInChild(QFile::encodeName(dir), &why, timeoutMs);
}

QString KccStoreCheck::moveAside(const QString& dir)
{
    const QString from = dir + QStringLiteral("/data.mdb");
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
