// How a save works. The QSettings base is given a name of no file: it holds the file's
// keys, loaded by this class, and the writes made on it, and never writes anything
// itself. publish() and the destructor compare that state with what was loaded and merge
// the difference into the file as it is on disk at that moment, replacing the file with
// one rename (KIniDocument writes the INI text), followed by one data sync of the new
// content (the replaced file stays linked as ".<file>.save/<file>.prev" until then, for a
// reader after a crash; that folder also holds the next save's file). An object that only
// read leaves without taking the publish lock or touching the file.
//
// With no file of its own, QSettings::sync() sets status() to AccessError while writes are
// pending (they are still published by publish() or the destructor). A write of a text,
// bytes, list or map is saved even when it equals the loaded value (watchers are told of
// every write); an equal number, or a loaded value written back as read, is not told
// apart from it (see isWritten).

#include <runlib/kpluginssettings.h>

#include <khost/hostruntime.h>
#include <khost/khostfiles.h>
#include <khost/settings/kinidocument.h>

#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>

namespace runlib {

namespace {

const char kFileName[] = "kpellix-plugins.ini";

struct FileIdentity
{
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    qint64 mtimeNs = 0;
    mode_t mode = 0;

    qint64 mtimeMs() const { return mtimeNs / 1000000; }
    bool operator==(const FileIdentity& o) const
    {
        return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
               mtimeNs == o.mtimeNs;
    }
    bool operator!=(const FileIdentity& o) const { return !(*this == o); }
};

FileIdentity identityOfStat(const struct stat& st)
{
    FileIdentity id;
    id.exists = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mode = st.st_mode & 07777;
    id.mtimeNs = static_cast<qint64>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return id;
}

FileIdentity identityOf(const QByteArray& path)
{
    struct stat st;
    if (::stat(path.constData(), &st) != 0)
        return FileIdentity();
    return identityOfStat(st);
}

void dropStaleSecondNames(const QByteArray& path);

// Makes the folder and an empty private file before QSettings first writes: QSettings
// keeps the mode of an existing file, and would otherwise create it world-readable.
QString preparedPath()
{
    const QString path = KPluginsSettings::settingsFilePath();
    khost::files::ensurePrivateDir(QFileInfo(path).absolutePath(), false);
    // O_EXCL: an existing file is left alone. Opening it for writing would end in a
    // close-after-write event that wakes every process watching the settings folder.
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        // The file was gone (removed by hand, say). Second names a killed save left
        // behind would be read in place of the new empty file.
        dropStaleSecondNames(native);
    }
    return path;
}

std::mutex& publishMutex()
{
    static std::mutex mutex;
    return mutex;
}

// The publish lock between processes: a blocking flock() on a lock file beside the
// settings. It is handed over the moment its holder lets go (a polling lock file would
// make every reader that meets a writer sleep for its retry period), and the kernel
// drops it with a process that dies.
class PublishLock
{
public:
    explicit PublishLock(const QString& settingsPath)
    {
        const QByteArray path = QFile::encodeName(settingsPath + QStringLiteral(".publish.lock"));
        m_fd =
            ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
        // Without the lock (a file system that refuses flock) the save still happens;
        // only the ordering of mtimes between processes is then best effort.
        if (m_fd >= 0) {
            int rc;
            while ((rc = ::flock(m_fd, LOCK_EX)) != 0 && errno == EINTR) {
            }
            m_locked = rc == 0;
        }
    }
    bool locked() const { return m_locked; }
    ~PublishLock()
    {
        if (m_fd >= 0) {
            ::close(m_fd);  // also releases the lock
        }
    }
    PublishLock(const PublishLock&) = delete;
    PublishLock& operator=(const PublishLock&) = delete;

private:
    int m_fd = -1;
    bool m_locked = false;
};

// The folder, beside the settings file, of a save's temporary file and of the second
// name under which a save keeps the file it replaces until its own content is on disk
// (see replaceFile). Nothing a save does before its rename shows in the settings folder:
// every event there wakes every process watching the settings file, which tells that
// file's own events from the others only once it is awake.
QByteArray saveFolder(const QByteArray& path)
{
    const int slash = path.lastIndexOf('/');
    return path.left(slash + 1) + '.' + path.mid(slash + 1) + ".save";
}

// The second name of a file being replaced, for saves that cannot swap the two files
// (see replaceFile).
QByteArray previousPath(const QByteArray& path)
{
    return saveFolder(path) + '/' + path.mid(path.lastIndexOf('/') + 1) + ".prev";
}

// An empty file that the next save writes and swaps into place; after the swap it holds
// the replaced file until the save's content is on disk (see replaceFile). Making a file
// is the dearest step before a save's swap (the file system looks for a free inode), so
// a save that holds the publish lock makes the next one's file once its own swap and
// sync are done, off the path between a write and the others' wake-up. Only holders of
// the publish lock write or remove it.
QByteArray nextPath(const QByteArray& path)
{
    return saveFolder(path) + '/' + path.mid(path.lastIndexOf('/') + 1) + ".next";
}

void prepareNextFile(const QByteArray& path)
{
    const int fd =
        ::open(nextPath(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
}

enum class NextFile
{
    Missing,
    Empty,
    Filled
};

NextFile nextFileState(const QByteArray& next)
{
    struct stat st;
    if (::lstat(next.constData(), &st) != 0)
        return NextFile::Missing;
    return S_ISREG(st.st_mode) && st.st_size == 0 ? NextFile::Empty : NextFile::Filled;
}

void dropStaleSecondNames(const QByteArray& path)
{
    ::unlink(previousPath(path).constData());
    const QByteArray next = nextPath(path);
    if (nextFileState(next) == NextFile::Filled)
        ::unlink(next.constData());
}

bool readAll(int fd, QByteArray* content, off_t sizeHint)
{
    content->reserve(static_cast<int>(sizeHint));
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            content->append(buffer, static_cast<int>(n));
        } else if (n == 0) {
            return true;
        } else if (errno != EINTR) {
            return false;
        }
    }
}

// Content a crash can leave behind a save's swap when it comes before the data is on
// disk: an empty file, or blocks never written, which read as zero bytes. A saved file is
// never like that (the INI text escapes a zero character), except an empty save.
bool looksUnwritten(const QByteArray& content)
{
    return content.isEmpty() || content.contains('\0');
}

// The file as it is now, with the identity of exactly the bytes read. A missing file
// is an empty one. A file a crash left unwritten gives the content of the file it
// replaced, when that is still there under a second name; `unwritten` then tells the
// caller that the file itself holds nothing yet.
bool readCurrent(const QByteArray& path, QByteArray* content, FileIdentity* id,
                 bool* unwritten = nullptr)
{
    content->clear();
    *id = FileIdentity();
    if (unwritten)
        *unwritten = false;
    // Opened without blocking and only as a plain file: a FIFO in its place would hold
    // the process in open() for good.
    const int fd = khost::files::openRegularForRead(QFile::decodeName(path));
    if (fd < 0)
        return errno == ENOENT;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0;
    if (ok) {
        *id = identityOfStat(st);
        ok = readAll(fd, content, st.st_size);
    }
    ::close(fd);
    if (!ok || !looksUnwritten(*content))
        return ok;
    if (unwritten)
        *unwritten = true;
    for (const QByteArray& second : {nextPath(path), previousPath(path)}) {
        const int other = khost::files::openRegularForRead(QFile::decodeName(second));
        if (other < 0)
            continue;
        QByteArray older;
        const bool read = ::fstat(other, &st) == 0 && readAll(other, &older, st.st_size);
        ::close(other);
        if (read && !looksUnwritten(older)) {
            *content = older;
            break;
        }
    }
    return true;
}

// Says once per process why the settings file is not read: a FIFO or a device in its
// place is skipped (every notify record read loads the file again).
void nameSpecialFile(const QString& path, int error)
{
    static std::atomic<bool> named{false};
    if (error == ENODEV && !QFileInfo(path).isDir() && !named.exchange(true))
        qWarning("KPluginsSettings: %s is not a regular file; using the defaults",
                 qPrintable(path));
}

enum class SaveResult
{
    Saved,
    Raced,
    Failed
};

enum class Swap
{
    Done,
    Unavailable,
    Failed
};

// Swaps the two names in one step. Unavailable where the file system cannot swap, or the
// settings file is gone (the caller then renames).
Swap swapFiles(const QByteArray& from, const QByteArray& to)
{
#ifdef RENAME_EXCHANGE
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_EXCHANGE) == 0)
        return Swap::Done;
    return errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == ENOTSUP ||
                   errno == ENOENT
               ? Swap::Unavailable
               : Swap::Failed;
#else
    Q_UNUSED(from);
    Q_UNUSED(to);
    return Swap::Unavailable;
#endif
}

// Replaces the file by `content` in one step that other processes see whole. The new
// file's mtime is made later, in milliseconds, than the one of the file it replaces.
// With `checkRace`, the file is replaced only if it is still the one described by
// `before`. `unwrittenBefore`: the file held nothing a crash could not have left (see
// readCurrent).
//
// The step that wakes the processes watching the file (the swap or rename into place)
// comes before the data sync: the sync, the one disk wait of a save, would otherwise
// stand between a write and every wake-up. So the content may reach the disk one sync
// after the others have read it; for what the file holds (plug-in settings and the
// notify records, which are scheduling hints) that is fine, and the save still returns
// only once its content is on disk. A crash of the machine before that sync may leave
// the file empty or with unwritten blocks; until the sync is done the file it replaced
// is therefore kept under a second name, readCurrent() takes that one instead, and a
// crash at any point keeps the old content or the new one, never a torn or empty file.
// A process killed at any point leaves the old or the new file anyway (the swap and the
// rename are atomic).
//
// The usual save (the publish lock held, a file with content in place) writes the empty
// file made in advance (nextPath) and swaps it with the settings file: the file system
// makes no inode and frees none on the way to the wake-up, and the replaced file lands
// under the second name in the same step. It is removed once the sync is done, never
// written again: a reader that opened it before the swap still reads it whole. Where
// the file system cannot swap, or the empty file is not there, the save writes a
// temporary file, links the file it replaces as a second name and renames.
//
// A second name is read only while the settings file looks unwritten; so it may only
// hold something while a save that replaced a file with content has not finished.
// When the file looks unwritten otherwise (it is new, or was saved empty) the save takes
// the safe order (sync, then rename), as does an empty content, which cannot be told
// from an unwritten file, and a save on a file system that refuses the second link.
SaveResult replaceFile(const QByteArray& path, const QByteArray& content,
                       const FileIdentity& before, bool checkRace, bool locked,
                       bool unwrittenBefore)
{
    const QByteArray folder = saveFolder(path);
    const QByteArray next = nextPath(path);
    const QByteArray previous = previousPath(path);
    // A second name left by a save that did not finish (its process was killed): it is
    // older than the file now in place. While that file looks unwritten it is what
    // readers take, and it goes only once the file is replaced.
    NextFile nextState = locked ? nextFileState(next) : NextFile::Missing;
    if (!unwrittenBefore) {
        if (::unlink(previous.constData()) != 0 && errno != ENOENT)
            return SaveResult::Failed;
        if (nextState == NextFile::Filled) {
            if (::unlink(next.constData()) != 0)
                return SaveResult::Failed;
            nextState = NextFile::Missing;
        }
    }
    const bool safeOrder = content.isEmpty() || !before.exists || unwrittenBefore;
    const bool swap = !safeOrder && nextState == NextFile::Empty;

    const QByteArray pattern = folder + '/' + path.mid(path.lastIndexOf('/') + 1) + ".XXXXXX";
    QByteArray tmpl = swap ? next : pattern;
    // No O_TRUNC: the file is empty, and a truncation would be one more step that waits
    // for the file system's journal.
    int fd = swap ? ::open(tmpl.constData(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC) : -1;
    if (fd < 0) {
        tmpl = pattern;
        fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // created 0600
    }
    if (fd < 0 && errno == ENOENT &&
        khost::files::ensurePrivateDir(QFile::decodeName(folder), false)) {
        tmpl = pattern;
        fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    }
    if (fd < 0)
        return SaveResult::Failed;
    const bool intoNext = tmpl == next;
    const auto fail = [&](SaveResult result) {
        ::close(fd);
        ::unlink(tmpl.constData());
        return result;
    };
    bool ok = khost::files::writeAll(fd, content);
    if (ok && before.exists) {
        struct stat st;
        ok = ::fstat(fd, &st) == 0;
        // Timestamps that move per clock tick, or a clock set back, can land a save on or
        // before the timestamp of the save before it.
        if (ok && identityOfStat(st).mtimeMs() <= before.mtimeMs()) {
            const qint64 later = before.mtimeMs() + 1;
            struct timespec times[2];
            times[0].tv_sec = 0;
            times[0].tv_nsec = UTIME_OMIT;
            times[1].tv_sec = static_cast<time_t>(later / 1000);
            times[1].tv_nsec = static_cast<long>((later % 1000) * 1000000);
            ok = ::futimens(fd, times) == 0;
        }
    }
    if (!ok)
        return fail(SaveResult::Failed);
    if (checkRace && identityOf(path) != before)
        return fail(SaveResult::Raced);

    if (intoNext) {
        const Swap swapped = swapFiles(tmpl, path);
        if (swapped == Swap::Done) {
            // Other processes may read the new content from here on; the replaced file is
            // the second name until the content is on disk. After a failed sync it stays,
            // for a reader to fall back on should the machine crash.
            ok = ::fdatasync(fd) == 0;
            ok = (::close(fd) == 0) && ok;
            if (ok)
                ::unlink(next.constData());
            return ok ? SaveResult::Saved : SaveResult::Failed;
        }
        if (swapped == Swap::Failed)
            return fail(SaveResult::Failed);
    }

    const bool syncFirst = safeOrder || ::link(path.constData(), previous.constData()) != 0;
    if (syncFirst && ::fdatasync(fd) != 0)
        return fail(SaveResult::Failed);
    if (::rename(tmpl.constData(), path.constData()) != 0) {
        if (!syncFirst)
            ::unlink(previous.constData());
        return fail(SaveResult::Failed);
    }
    // Other processes may read the new content from here on.
    ok = syncFirst || ::fdatasync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    // With the content on disk the replaced file is no longer needed. After a failed
    // sync it stays, for a reader to fall back on should the machine crash.
    // Second names left over from before a crash go too, now that the file they stood
    // in for is replaced.
    if (ok) {
        if (!syncFirst || unwrittenBefore)
            ::unlink(previous.constData());
        if (unwrittenBefore && nextState == NextFile::Filled)
            ::unlink(next.constData());
    }
    return ok ? SaveResult::Saved : SaveResult::Failed;
}

// The name the QSettings base of an object is given: one of its own, as QSettings shares
// the keys of one name among all its objects of the process, and one that can never be a
// file. The base then holds its keys in memory only: QSettings finds no file to read,
// and it saves nothing, as it cannot create the folder of the name (its parent is not a
// folder). It makes no lock file and no temporary file either.
QString stateName()
{
    static std::atomic<quint64> next{0};
    return QStringLiteral("/dev/null/kpellix-plugins-settings/%1").arg(++next);
}

// A second QSettings on the base's name, so on the same keys, that stays at the top level
// whatever groups and arrays the base is in: the class loads and compares the keys
// through it.
class StateView : public QSettings
{
public:
    explicit StateView(const QString& name) : QSettings(name, QSettings::IniFormat) {}

protected:
    bool event(QEvent* event) override
    {
        // QSettings' deferred save, which would only fail here. Swallowed, it also
        // leaves QSettings' pending flag set, so the view posts no second one.
        if (event->type() == QEvent::UpdateRequest)
            return true;
        return QSettings::event(event);
    }
};

// The views, with their names, outlive the objects that use them: a view made and
// destroyed with every object would add its construction and its destructor's failing
// save (a few calls into the file system each) to every read and write of the settings,
// which are on the path of a wake-up. A view handed back is empty again. The pool lives
// as long as the process and holds as many views as objects were alive at one time.
struct StatePool
{
    std::mutex mutex;
    std::vector<QSettings*> views;
};

StatePool& statePool()
{
    static StatePool* pool = new StatePool;  // never destroyed: see above
    return *pool;
}

QSettings* takeStateView()
{
    StatePool& pool = statePool();
    {
        std::lock_guard<std::mutex> lock(pool.mutex);
        if (!pool.views.empty()) {
            QSettings* view = pool.views.back();
            pool.views.pop_back();
            return view;
        }
    }
    return new StateView(stateName());
}

void giveStateView(QSettings* view)
{
    view->clear();  // the next user's base must start without keys
    StatePool& pool = statePool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    pool.views.push_back(view);
}

QHash<QString, QVariant> stateOf(const QSettings& state)
{
    QHash<QString, QVariant> keys;
    const QStringList all = state.allKeys();
    keys.reserve(all.size());
    for (const QString& key : all)
        keys.insert(key, state.value(key));
    return keys;
}

// Whether a key holds another value than the one loaded, or a value written since the
// load. QSettings keeps a written value as it was given, so a write of an equal text,
// byte array, list or map still holds data of its own, not shared with the loaded value:
// it counts as a write and is saved, which wakes the watchers as every write does. (An
// equal number, or a loaded value read and written back as it is, cannot be told from
// the loaded value and is not saved: the file would not change.)
bool isWritten(const QVariant& loaded, const QVariant& now)
{
    if (loaded.userType() != now.userType() || loaded != now)
        return true;
    switch (now.userType()) {
        case QMetaType::QString:
            return !loaded.toString().isSharedWith(now.toString());
        case QMetaType::QByteArray:
            return !loaded.toByteArray().isSharedWith(now.toByteArray());
        case QMetaType::QStringList:
            return !loaded.toStringList().isSharedWith(now.toStringList());
        case QMetaType::QVariantList:
            return !loaded.toList().isSharedWith(now.toList());
        case QMetaType::QVariantMap:
            return !loaded.toMap().isSharedWith(now.toMap());
        default:
            return false;
    }
}

}  // namespace

KPluginsSettings::KPluginsSettings(QSettings::Scope) : KPluginsSettings(takeStateView())
{
    // The scope is not used: the plug-in settings always live in the host home.
}

KPluginsSettings::KPluginsSettings(QSettings* state)
    : QSettings(state->fileName(), QSettings::IniFormat), m_path(preparedPath()), m_state(state)
{
    load();
}

KPluginsSettings::~KPluginsSettings()
{
    // An object that only read has nothing to publish: skipping the lock matters, as a
    // reader woken by another process's save would otherwise wait here until that
    // process has finished its whole publish step. QSettings' own destructor then finds
    // it cannot save its name and leaves.
    save();
    giveStateView(m_state);
}

bool KPluginsSettings::event(QEvent* event)
{
    // QSettings saves on an event it posts after the first write; here the writes are
    // saved by publish() and the destructor only, so an object's writes reach the file
    // at one known moment, in one save.
    if (event->type() == QEvent::UpdateRequest)
        return true;
    return QSettings::event(event);
}

// The file as it is now becomes the keys of the base, all of them at once: QSettings
// gives no way to load a key on its first read.
void KPluginsSettings::load()
{
    QByteArray content;
    FileIdentity identity;
    if (!readCurrent(QFile::encodeName(m_path), &content, &identity)) {
        const int error = errno;
        qWarning("KPluginsSettings: cannot read %s", qPrintable(m_path));
        nameSpecialFile(m_path, error);
    }
    const KIniDocument file = KIniDocument::parse(content);
    m_state->clear();
    for (const QString& key : file.keys()) {
        if (!key.isEmpty())  // a line "=value": QSettings reads it, but cannot set it
            m_state->setValue(key, file.value(key));
    }
    // As QSettings holds them (it normalises keys), so that only writes differ.
    m_loaded = stateOf(*m_state);
}

bool KPluginsSettings::publish()
{
    if (!save())
        return false;
    load();
    return true;
}

bool KPluginsSettings::save()
{
    // What was written since the load: keys added or written, and keys gone. A removal
    // takes the key alone (a removed group's keys are each gone), so a key another
    // process added since the load stays, as with QSettings' own merge.
    const QHash<QString, QVariant> now = stateOf(*m_state);
    QVector<QPair<QString, QVariant>> sets;
    QStringList removals;
    for (auto it = now.cbegin(); it != now.cend(); ++it) {
        const auto loaded = m_loaded.constFind(it.key());
        if (loaded == m_loaded.cend() || isWritten(*loaded, it.value()))
            sets.append(qMakePair(it.key(), it.value()));
    }
    for (auto it = m_loaded.cbegin(); it != m_loaded.cend(); ++it) {
        if (!now.contains(it.key()))
            removals.append(it.key());
    }
    if (sets.isEmpty() && removals.isEmpty())
        return true;

    // QSettings reloads a cached file only when its size or its millisecond mtime
    // changed. Two saves of equal size within one timestamp tick would leave readers of
    // other processes on the old content, so a save whose mtime is not past the one
    // before it gets a later one. The publish lock (and the mutex for threads of this
    // process) makes "read the file, merge, replace it with a later mtime" one step
    // among all plug-in settings objects of the home.
    const QString& path = m_path;
    std::lock_guard<std::mutex> threads(publishMutex());
    const PublishLock publishLock(path);

    // Writers through a plain QSettings on this file (not ours, but possible) hold
    // QSettings' lock file while they save. Taking that lock on every save would cost
    // the disk sync QLockFile makes when it creates the lock file, so a save orders
    // itself against them optimistically: it replaces the file only if the file is
    // still the one it merged into, and merges again otherwise. A lock file present
    // means such a save is under way; then, and after repeated races, this save waits
    // for the lock and holds it.
    const QString qtLockPath = path + QStringLiteral(".lock");
    std::unique_ptr<QLockFile> qtLock;
    auto takeQtLock = [&] {
        if (qtLock)
            return;
        qtLock.reset(new QLockFile(qtLockPath));
        qtLock->setStaleLockTime(10000);
        if (!qtLock->tryLock(10000))
            qWarning("KPluginsSettings: %s stays locked; saving without it",
                     qPrintable(qtLockPath));
    };
    // QLockFile reads a lock file it finds, and a FIFO there would hold it.
    if (khost::files::isSpecialFile(qtLockPath)) {
        qWarning("KPluginsSettings: %s is not a regular file; nothing saved",
                 qPrintable(qtLockPath));
        return false;
    }
    if (QFileInfo::exists(qtLockPath))
        takeQtLock();

    const QByteArray native = QFile::encodeName(path);
    const int attempts = 4;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (attempt == attempts - 2)
            takeQtLock();
        QByteArray current;
        FileIdentity before;
        bool unwritten = false;
        if (!readCurrent(native, &current, &before, &unwritten)) {
            const int error = errno;
            qWarning("KPluginsSettings: cannot read %s; nothing saved", qPrintable(path));
            nameSpecialFile(path, error);
            return false;
        }
        KIniDocument document = KIniDocument::parse(current);
        for (const QString& key : qAsConst(removals))
            document.removeKey(key);
        for (const auto& set : qAsConst(sets))
            document.setValue(set.first, set.second);
        const QByteArray next = document.serialize();
        // Removals of keys that are no longer there change nothing and wake nobody. A
        // changed value always saves, even when the file holds it already: watchers are
        // told of every write.
        if (sets.isEmpty() && next == current) {
            m_loaded = now;
            return true;
        }
        // The last attempt, under QSettings' lock, replaces whatever it finds.
        const SaveResult result = replaceFile(native, next, before, attempt < attempts - 1,
                                              publishLock.locked(), unwritten);
        if (result == SaveResult::Saved && publishLock.locked())
            prepareNextFile(native);
        if (result == SaveResult::Raced)
            continue;
        if (result == SaveResult::Failed) {
            qWarning("KPluginsSettings: cannot save %s", qPrintable(path));
            return false;
        }
        // Saved: a second save of this object (the destructor after publish() failed
        // once) starts from here.
        m_loaded = now;
        return true;
    }
    return false;  // not reached: the last attempt does not report races
}

QString KPluginsSettings::settingsFilePath()
{
    QString home = khost::HostRuntime::currentHome();
    if (home.isEmpty())
        home = khost::HostRuntime::defaultHome();
    return QDir(home).filePath(QStringLiteral("config/") + QLatin1String(kFileName));
}

}  // namespace runlib
