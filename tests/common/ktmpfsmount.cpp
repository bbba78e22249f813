/*
 * Gives a test a filesystem of its own to fill, and cleans up after runs that died before
 * unmounting. prepare() comes first: it sets the mount point path and leaves the process id beside
 * it, and until then mount() just answers false. sweepStale() goes through the kernel's mount
 * table for tmpfs entries in this application's temporary folders, asks ownerRuns() whether the
 * recorded process is alive, and unmounts and deletes what is left over.
 */
#include "ktmpfsmount.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/mount.h>
#include <sys/types.h>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace {

const QString kMountName = QStringLiteral("small");
const QString kOwnerFile = QStringLiteral("owner.pid");

// /proc/self/mountinfo writes space, tab, newline and backslash as \ooo.
QString unescapeMountPath(const QByteArray& field)
{
    QByteArray out;
    for (int i = 0; i < field.size(); ++i) {
        if (field.at(i) == '\\' && i + 3 < field.size()) {
            bool ok = false;
            const int code = field.mid(i + 1, 3).toInt(&ok, 8);
            if (ok) {
                // The three octal digits make one byte: \040 gives 4 * 8 = 32, a space. Bytes are
                // gathered first and decoded together at the end, since one character may span
                // several of them.
                out.append(static_cast<char>(code));
                i += 3;
                continue;
            }
        }
        out.append(field.at(i));
    }
    return QFile::decodeName(out);
}

// Whether the run that made `folder` still lives (its id written there when it mounted).
bool ownerRuns(const QString& folder)
{
    QFile file(folder + QLatin1Char('/') + kOwnerFile);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    bool ok = false;
    const qint64 pid = file.readAll().trimmed().toLongLong(&ok);
    if (!ok || pid <= 0)
        return false;
    // Signal 0 only probes. A failure other than ESRCH, such as EPERM for another user's process,
    // still means that the process exists.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

}  // namespace

bool KTmpfsMount::prepare(const QTemporaryDir& dir)
{
    m_path = dir.filePath(kMountName);
    QFile owner(dir.filePath(kOwnerFile));
    return dir.isValid() && QDir().mkpath(m_path) && owner.open(QIODevice::WriteOnly) &&
           owner.write(QByteArray::number(QCoreApplication::applicationPid())) > 0;
}

bool KTmpfsMount::mount(const QByteArray& options)
{
    if (m_mounted || m_path.isEmpty())
        return m_mounted;
    if (::mount("tmpfs", QFile::encodeName(m_path).constData(), "tmpfs", 0, options.constData()) !=
        0) {
        m_error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    m_mounted = true;
    return true;
}

KTmpfsMount::~KTmpfsMount()
{
    // Must run before the QTemporaryDir is removed, because a mount point in use cannot be
    // deleted. MNT_DETACH lets the unmount succeed even while files in it are open.
    if (m_mounted)
        ::umount2(QFile::encodeName(m_path).constData(), MNT_DETACH);
}

int KTmpfsMount::sweepStale()
{
    QFile info(QStringLiteral("/proc/self/mountinfo"));
    if (!info.open(QIODevice::ReadOnly))
        return 0;
    // QTemporaryDir's default names: <temp>/<application>-XXXXXX.
    const QString prefix = QDir::tempPath() + QLatin1Char('/') +
                           QCoreApplication::applicationName() + QLatin1Char('-');
    int swept = 0;
    for (const QByteArray& line : info.readAll().split('\n')) {
        // The number of optional fields before " - " varies, so the type is looked up after the
        // separator and the mount point by its fixed fifth place before it.
        const int separator = line.indexOf(" - ");
        if (separator < 0 || !line.mid(separator + 3).startsWith("tmpfs "))
            continue;
        const QList<QByteArray> fields = line.left(separator).split(' ');
        if (fields.size() < 5)
            continue;
        const QString mountPoint = unescapeMountPath(fields.at(4));
        const QFileInfo point(mountPoint);
        const QString folder = point.path();
        if (point.fileName() != kMountName || !folder.startsWith(prefix) ||
            folder.indexOf(QLatin1Char('/'), prefix.size()) >= 0 || ownerRuns(folder))
            continue;
        if (::umount2(QFile::encodeName(mountPoint).constData(), MNT_DETACH) != 0)
            continue;
        ++swept;
        QDir(folder).removeRecursively();
    }
    return swept;
}
