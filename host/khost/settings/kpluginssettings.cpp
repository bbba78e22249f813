#include <runlib/kpluginssettings.h>

#include <khost/hostruntime.h>
#include <khost/khostfiles.h>
#include <khost/settings/kinidocument.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSet>

#include <algorithm>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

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

// Makes the folder and an empty private file before QSettings first writes: QSettings
// keeps the mode of an existing file, and would otherwise create it world-readable.
QString preparedPath()
{
    const QString path = KPluginsSettings::settingsFilePath();
    khost::files::ensurePrivateDir(QFileInfo(path).absolutePath(), false);
    // O_EXCL: an existing file is left alone. Opening it for writing would end in a
    // close-after-write event that wakes every process watching the settings folder.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
    return path;
}

bool coarseClockForTests()
{
    return qEnvironmentVariableIsSet("KPELLIX_TEST_COARSE_MTIME");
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
        m_fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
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

// "a//b/" -> "a/b": the key form QSettings stores.
QString normalizedKey(const QString& key)
{
    if (!key.startsWith(QLatin1Char('/')) && !key.endsWith(QLatin1Char('/'))
        && !key.contains(QLatin1String("//")))
        return key;
    return key.split(QLatin1Char('/'), Qt::SkipEmptyParts).join(QLatin1Char('/'));
}

// The key itself or a key of its group.
bool isAtOrBelow(const QString& key, const QString& ancestor)
{
    return key.startsWith(ancestor)
           && (key.size() == ancestor.size() || key.at(ancestor.size()) == QLatin1Char('/'));
}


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

QByteArray previousPath(const QByteArray& path)
{
    return saveFolder(path) + '/' + path.mid(path.lastIndexOf('/') + 1) + ".prev";
}

// A new empty file that the next save writes and renames into place. Making a file is
// the dearest step before a save's rename (the file system looks for a free inode), so
// a save that holds the publish lock makes the next one's file once its own rename and
// sync are done, off the path between a write and the others' wake-up. The file was
// never the settings file, so no reader has it open; only holders of the publish lock
// use it.
QByteArray nextPath(const QByteArray& path)
{
    return saveFolder(path) + '/' + path.mid(path.lastIndexOf('/') + 1) + ".next";
}

void prepareNextFile(const QByteArray& path)
{
    const int fd = ::open(nextPath(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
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

// Content a crash can leave behind a save's rename when it comes before the data is on
// disk: an empty file, or blocks never written, which read as zero bytes. A saved file is
// never like that (the INI text escapes a zero character), except an empty save.
bool looksUnwritten(const QByteArray& content)
{
    return content.isEmpty() || content.contains('\0');
}

// The file as it is now, with the identity of exactly the bytes read. A missing file
// is an empty one. A file a crash left unwritten gives the content of the file it
// replaced, when that is still linked under the second name.
bool readCurrent(const QByteArray& path, QByteArray* content, FileIdentity* id)
{
    content->clear();
    *id = FileIdentity();
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return errno == ENOENT;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0;
    if (ok) {
        *id = identityOfStat(st);
        ok = readAll(fd, content, st.st_size);
    }
    ::close(fd);
    if (ok && looksUnwritten(*content)) {
        const int previous = ::open(previousPath(path).constData(), O_RDONLY | O_CLOEXEC);
        if (previous >= 0) {
            QByteArray older;
            if (::fstat(previous, &st) == 0 && readAll(previous, &older, st.st_size)
                && !looksUnwritten(older))
                *content = older;
            ::close(previous);
        }
    }
    return ok;
}

enum class SaveResult { Saved, Raced, Failed };

// Replaces the file by `content` through a temporary file and one rename. The new file's
// mtime is made later, in milliseconds, than the one of the file it replaces. With
// `checkRace`, the file is replaced only if it is still the one described by `before`.
//
// The rename comes before the data sync: the rename is what wakes the processes watching
// the file, and the sync, the one disk wait of a save, would otherwise stand between a
// write and every wake-up. So the content may reach the disk one sync after the others
// have read it; for what the file holds (plug-in settings and the notify records, which
// are scheduling hints) that is fine, and the save still returns only once its content
// is on disk. A crash of the machine between the rename and the sync may leave the file
// empty or with unwritten blocks; the file it replaced therefore stays linked under a
// second name until the sync is done, readCurrent() takes that one instead, and a crash
// at any point keeps the old content or the new one, never a torn or empty file. A
// process killed at any point leaves the old or the new file anyway (a rename is atomic).
//
// An empty content cannot be told from an unwritten file, so it takes the safe order
// (sync, then rename), as does a save on a file system that refuses the second link.
SaveResult replaceFile(const QByteArray& path, const QByteArray& content,
                       const FileIdentity& before, bool coarse, bool checkRace, bool locked)
{
    const QByteArray folder = saveFolder(path);
    const QByteArray pattern = folder + '/' + path.mid(path.lastIndexOf('/') + 1) + ".XXXXXX";
    QByteArray tmpl = locked ? nextPath(path) : pattern;
    int fd = locked ? ::open(tmpl.constData(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC) : -1;
    if (fd < 0) {
        tmpl = pattern;
        fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // created 0600
    }
    if (fd < 0 && errno == ENOENT
        && khost::files::ensurePrivateDir(QFile::decodeName(folder), false)) {
        tmpl = pattern;
        fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    }
    if (fd < 0)
        return SaveResult::Failed;
    const auto fail = [&](SaveResult result) {
        ::close(fd);
        ::unlink(tmpl.constData());
        return result;
    };
    bool ok = khost::files::writeAll(fd, content);
    if (ok && before.exists) {
        struct stat st;
        ok = ::fstat(fd, &st) == 0;
        // Lets tests stand in for a file system whose timestamps move per clock tick:
        // the save lands on the timestamp of the save before it.
        const qint64 landedNs = coarse ? before.mtimeNs : identityOfStat(st).mtimeNs;
        if (ok && landedNs / 1000000 <= before.mtimeMs()) {
            const qint64 next = before.mtimeMs() + 1;
            struct timespec times[2];
            times[0].tv_sec = 0;
            times[0].tv_nsec = UTIME_OMIT;
            times[1].tv_sec = static_cast<time_t>(next / 1000);
            times[1].tv_nsec = static_cast<long>((next % 1000) * 1000000);
            ok = ::futimens(fd, times) == 0;
        }
    }
    if (!ok)
        return fail(SaveResult::Failed);
    if (checkRace && identityOf(path) != before)
        return fail(SaveResult::Raced);

    // A second name left by a save that did not finish (its process was killed) goes
    // first: it names an older file than the one replaced now.
    const QByteArray previous = previousPath(path);
    if (::unlink(previous.constData()) != 0 && errno != ENOENT)
        return fail(SaveResult::Failed);
    const bool syncFirst =
        content.isEmpty() || !before.exists || ::link(path.constData(), previous.constData()) != 0;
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
    if (ok && !syncFirst)
        ::unlink(previous.constData());
    return ok ? SaveResult::Saved : SaveResult::Failed;
}

}  // namespace

// The QSettings base gives this class its group and array handling and nothing else:
// every read and write goes through this class. It is given no file, as it would load
// and parse the whole file in its constructor, again after every save of another
// process, for nothing; fileName() is this class's own.
KPluginsSettings::KPluginsSettings(QSettings::Scope)
    : QSettings(QString(), QSettings::IniFormat)
    , m_path(preparedPath())
{
    // The scope is not used: the plug-in settings always live in the host home.
}

const KIniDocument& KPluginsSettings::snapshot() const
{
    // Taken on the first read, so that an object that only writes reads nothing.
    if (!m_snapshot) {
        QByteArray content;
        FileIdentity identity;
        if (!readCurrent(QFile::encodeName(fileName()), &content, &identity))
            qWarning("KPluginsSettings: cannot read %s", qPrintable(fileName()));
        m_snapshot.reset(new KIniDocument(KIniDocument::parse(content)));
    }
    return *m_snapshot;
}

KPluginsSettings::~KPluginsSettings()
{
    // An object that only read has nothing to publish: skipping the lock matters, as a
    // reader woken by another process's save would otherwise wait here until that
    // process has finished its whole publish step.
    //
    // QSettings' own destructor writes only when it holds changes of its own, and it
    // never does: every write of this class stays in m_changes. QSettings keeps one
    // write cache per file for all objects of a process, so handing it a change would
    // also let any other object of the process (its constructor syncs) save it through
    // QSettings' lock file and save file, a second rename with two more disk syncs.
    if (!m_changes.isEmpty())
        publish();
}

QString KPluginsSettings::fullKey(const QString& key) const
{
    const QString prefix = group();
    const QString normal = normalizedKey(key);
    if (prefix.isEmpty() || normal.isEmpty())
        return prefix.isEmpty() ? normal : QString();
    return prefix + QLatin1Char('/') + normal;
}

void KPluginsSettings::setValue(const QString& key, const QVariant& value)
{
    const QString full = fullKey(key);
    if (full.isEmpty()) {
        qWarning("KPluginsSettings::setValue: empty key");
        return;
    }
    m_changes.append(Change{Change::Set, full, value});
}

void KPluginsSettings::remove(const QString& key)
{
    // As QSettings: an empty key removes the current group, or everything at the top.
    const QString normal = normalizedKey(key);
    const QString target = normal.isEmpty() ? group() : fullKey(normal);
    if (target.isEmpty())
        m_changes.append(Change{Change::Clear, QString(), QVariant()});
    else
        m_changes.append(Change{Change::Remove, target, QVariant()});
}

void KPluginsSettings::clear()
{
    m_changes.append(Change{Change::Clear, QString(), QVariant()});
}

QVariant KPluginsSettings::value(const QString& key, const QVariant& defaultValue) const
{
    if (key.isEmpty()) {
        qWarning("KPluginsSettings::value: empty key");
        return QVariant();
    }
    const QString full = fullKey(key);
    for (int i = m_changes.size() - 1; i >= 0; --i) {
        const Change& c = m_changes.at(i);
        if (c.kind == Change::Set && c.key == full)
            return c.value;
        if (c.kind == Change::Clear || (c.kind == Change::Remove && isAtOrBelow(full, c.key)))
            return defaultValue;
    }
    const KIniDocument& file = snapshot();
    return file.contains(full) ? file.value(full) : defaultValue;
}

bool KPluginsSettings::contains(const QString& key) const
{
    const QString full = fullKey(key);
    for (int i = m_changes.size() - 1; i >= 0; --i) {
        const Change& c = m_changes.at(i);
        if (c.kind == Change::Set && c.key == full)
            return true;
        if (c.kind == Change::Clear || (c.kind == Change::Remove && isAtOrBelow(full, c.key)))
            return false;
    }
    return snapshot().contains(full);
}

QStringList KPluginsSettings::mergedKeysInGroup() const
{
    const QString g = group();
    const QString prefix = g.isEmpty() ? QString() : g + QLatin1Char('/');
    const QStringList fileKeys = snapshot().keys();
    QSet<QString> keys(fileKeys.cbegin(), fileKeys.cend());
    for (const Change& c : m_changes) {
        if (c.kind == Change::Set) {
            keys.insert(c.key);
        } else if (c.kind == Change::Clear) {
            keys.clear();
        } else {
            for (auto it = keys.begin(); it != keys.end();) {
                if (isAtOrBelow(*it, c.key))
                    it = keys.erase(it);
                else
                    ++it;
            }
        }
    }
    QStringList result;
    for (const QString& k : qAsConst(keys)) {
        if (k.startsWith(prefix))
            result.append(k.mid(prefix.size()));
    }
    std::sort(result.begin(), result.end());
    return result;
}

QStringList KPluginsSettings::allKeys() const
{
    return mergedKeysInGroup();
}

QStringList KPluginsSettings::childKeys() const
{
    QStringList result;
    for (const QString& k : mergedKeysInGroup()) {
        if (!k.contains(QLatin1Char('/')))
            result.append(k);
    }
    return result;
}

QStringList KPluginsSettings::childGroups() const
{
    QStringList result;
    for (const QString& k : mergedKeysInGroup()) {
        const int slash = k.indexOf(QLatin1Char('/'));
        if (slash >= 0 && (result.isEmpty() || result.last() != k.leftRef(slash)))
            result.append(k.left(slash));
    }
    result.removeDuplicates();
    return result;
}

void KPluginsSettings::beginGroup(const QString& prefix)
{
    m_levels.append(Level());
    QSettings::beginGroup(prefix);
}

void KPluginsSettings::endGroup()
{
    if (!m_levels.isEmpty())
        m_levels.removeLast();
    QSettings::endGroup();
}

int KPluginsSettings::beginReadArray(const QString& prefix)
{
    m_levels.append(Level());
    QSettings::beginReadArray(prefix);
    return value(QStringLiteral("size")).toInt();
}

void KPluginsSettings::beginWriteArray(const QString& prefix, int size)
{
    // QSettings' beginWriteArray() and endArray() would store the size through
    // QSettings itself; its read array gives the same group and index handling without
    // writing anything, and the size goes through this class like any other write.
    Level level;
    level.writeArray = true;
    level.guessSize = size < 0;
    level.name = normalizedKey(prefix);
    m_levels.append(level);
    QSettings::beginReadArray(prefix);
    if (size < 0)
        remove(QStringLiteral("size"));
    else
        setValue(QStringLiteral("size"), size);
}

void KPluginsSettings::setArrayIndex(int i)
{
    QSettings::setArrayIndex(i);
    if (!m_levels.isEmpty() && m_levels.last().guessSize)
        m_levels.last().size = std::max(m_levels.last().size, std::max(i, 0) + 1);
}

void KPluginsSettings::endArray()
{
    const Level level = m_levels.isEmpty() ? Level() : m_levels.takeLast();
    QSettings::endArray();
    if (level.writeArray && level.guessSize)
        setValue(level.name + QStringLiteral("/size"), level.size);
}

void KPluginsSettings::sync()
{
    if (!m_changes.isEmpty())
        publish();
    m_snapshot.reset();
}

bool KPluginsSettings::publish()
{
    // QSettings reloads a cached file only when its size or its millisecond mtime
    // changed. Two saves of equal size within one timestamp tick would leave readers of
    // other processes on the old content, so a save whose mtime is not past the one
    // before it gets a later one. The publish lock (and the mutex for threads of this
    // process) makes "read the file, merge, replace it with a later mtime" one step
    // among all plug-in settings objects of the home.
    const QVector<Change> changes = m_changes;
    m_changes.clear();
    const QString path = fileName();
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
    if (QFileInfo::exists(qtLockPath))
        takeQtLock();

    const QByteArray native = QFile::encodeName(path);
    const bool coarse = coarseClockForTests();
    bool sets = false;
    for (const Change& c : changes)
        sets = sets || c.kind == Change::Set;
    const int attempts = 4;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (attempt == attempts - 2)
            takeQtLock();
        QByteArray current;
        FileIdentity before;
        if (!readCurrent(native, &current, &before)) {
            qWarning("KPluginsSettings: cannot read %s; the save is lost", qPrintable(path));
            return false;
        }
        KIniDocument document = KIniDocument::parse(current);
        for (const Change& c : changes) {
            if (c.kind == Change::Set)
                document.setValue(c.key, c.value);
            else if (c.kind == Change::Remove)
                document.remove(c.key);
            else
                document.clear();
        }
        const QByteArray next = document.serialize();
        // Removals of keys that are not there change nothing and wake nobody. A set
        // always saves, even to the same value: watchers are told of every write.
        if (!sets && next == current)
            return true;
        // The last attempt, under QSettings' lock, replaces whatever it finds.
        const SaveResult result =
            replaceFile(native, next, before, coarse, attempt < attempts - 1, publishLock.locked());
        if (result == SaveResult::Saved && publishLock.locked())
            prepareNextFile(native);
        if (result == SaveResult::Raced)
            continue;
        if (result == SaveResult::Failed)
            qWarning("KPluginsSettings: cannot save %s", qPrintable(path));
        return result == SaveResult::Saved;
    }
    return false;  // not reached: the last attempt does not report races
}

QString KPluginsSettings::settingsFilePath()
{
    QString home = khost::HostRuntime::home();
    if (home.isEmpty())
        home = khost::HostRuntime::defaultHome();
    return QDir(home).filePath(QStringLiteral("config/") + QLatin1String(kFileName));
}

}  // namespace runlib
