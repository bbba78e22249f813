#include "kpluginssettings.h"

#include <khost/hostruntime.h>
#include <khost/khostfiles.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <mutex>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>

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

FileIdentity identityOf(const QByteArray& path)
{
    FileIdentity id;
    struct stat st;
    if (::stat(path.constData(), &st) != 0)
        return id;
    id.exists = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mode = st.st_mode & 07777;
    id.mtimeNs = static_cast<qint64>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return id;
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

// Writes the file again under the same content with the given mtime, through a
// temporary file and a rename, so that watchers of the folder see one more rename and
// every reader finds an mtime it has not seen yet.
bool republish(const QByteArray& path, qint64 mtimeMs)
{
    QFile source(QFile::decodeName(path));
    if (!source.open(QIODevice::ReadOnly))
        return false;
    const QByteArray content = source.readAll();
    source.close();
    QByteArray tmpl = path + ".XXXXXX";
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_NOW;
    times[1].tv_sec = static_cast<time_t>(mtimeMs / 1000);
    times[1].tv_nsec = static_cast<long>((mtimeMs % 1000) * 1000000);
    bool ok = khost::files::writeAll(fd, content) && ::fsync(fd) == 0 && ::futimens(fd, times) == 0;
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(tmpl.constData(), path.constData()) == 0;
    if (!ok)
        ::unlink(tmpl.constData());
    return ok;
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
        m_fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // Without the lock (a file system that refuses flock) the save still happens;
        // only the ordering of mtimes between processes is then best effort.
        if (m_fd >= 0) {
            while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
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
};

}  // namespace

KPluginsSettings::KPluginsSettings(QSettings::Scope)
    : QSettings(preparedPath(), QSettings::IniFormat)
{
    // The scope is not used: the plug-in settings always live in the host home.
}

KPluginsSettings::~KPluginsSettings()
{
    // An object that only read has nothing to publish: skipping the lock matters, as a
    // reader woken by another process's save would otherwise wait here until that
    // process has finished its whole publish step.
    if (!m_written)
        return;
    // QSettings reloads a cached file only when its size or its millisecond mtime
    // changed. Two saves of equal size within one timestamp tick would leave readers of
    // other processes on the old content, so a save whose mtime is not past the one
    // before it gets a later one. The publish lock (and the mutex for threads of this
    // process) makes "read the previous mtime, save, move the mtime on" one step among
    // all plug-in settings objects of the home.
    const QString path = fileName();
    const QByteArray native = QFile::encodeName(path);
    std::lock_guard<std::mutex> threads(publishMutex());
    const PublishLock publishLock(path);
    const FileIdentity before = identityOf(native);
    sync();
    FileIdentity after = identityOf(native);
    if (after.exists && after != before && before.exists && coarseClockForTests()) {
        // Lets tests stand in for a file system whose timestamps move per clock tick:
        // the save lands on the timestamp of the save before it.
        struct timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_sec = static_cast<time_t>(before.mtimeNs / 1000000000);
        times[1].tv_nsec = static_cast<long>(before.mtimeNs % 1000000000);
        ::utimensat(AT_FDCWD, native.constData(), times, 0);
        after = identityOf(native);
    }
    if (after.exists && after != before) {
        if (before.exists && after.mtimeMs() <= before.mtimeMs()) {
            // Also under QSettings' own lock: a concurrent sync() elsewhere must not be
            // lost under the rewritten copy.
            QLockFile settingsLock(path + QStringLiteral(".lock"));
            settingsLock.setStaleLockTime(10000);
            if (settingsLock.lock()) {
                const FileIdentity now = identityOf(native);
                if (now == after)
                    republish(native, before.mtimeMs() + 1);
                settingsLock.unlock();
            }
            after = identityOf(native);
        }
        // QSaveFile keeps the mode of the file it replaces, which is already private
        // in the usual case. A chmod that changes nothing would still be an attribute
        // event that wakes every process watching the settings a second time.
        if (after.exists && after.mode != 0600)
            ::chmod(native.constData(), 0600);
    }
}

void KPluginsSettings::setValue(const QString& key, const QVariant& value)
{
    m_written = true;
    QSettings::setValue(key, value);
}

void KPluginsSettings::remove(const QString& key)
{
    m_written = true;
    QSettings::remove(key);
}

void KPluginsSettings::clear()
{
    m_written = true;
    QSettings::clear();
}

void KPluginsSettings::beginWriteArray(const QString& prefix, int size)
{
    // endArray() stores the array size through QSettings itself.
    m_written = true;
    QSettings::beginWriteArray(prefix, size);
}

QString KPluginsSettings::settingsFilePath()
{
    QString home = khost::HostRuntime::home();
    if (home.isEmpty())
        home = khost::HostRuntime::defaultHome();
    return QDir(home).filePath(QStringLiteral("config/") + QLatin1String(kFileName));
}

}  // namespace runlib
