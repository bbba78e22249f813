#include "khostfiles.h"

#include <QDir>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>

namespace khost {
namespace files {

bool ensurePrivateDir(const QString& path, bool tighten)
{
    if (path.isEmpty())
        return false;
    const QByteArray native = QFile::encodeName(QDir::cleanPath(path));
    struct stat st;
    if (::stat(native.constData(), &st) == 0) {
        if (!S_ISDIR(st.st_mode))
            return false;
        if (tighten && (st.st_mode & 0077))
            return ::chmod(native.constData(), 0700) == 0;
        return true;
    }
    const QString parent = QFileInfo(QDir::cleanPath(path)).absolutePath();
    if (parent != QDir::cleanPath(path) && !QFileInfo::exists(parent)) {
        // Parents that we create on the way are the user's too.
        if (!ensurePrivateDir(parent, false))
            return false;
    }
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    // mkdir is subject to the umask, which can only remove bits; chmod makes the mode
    // exact in case the umask is unusual.
    return ::chmod(native.constData(), 0700) == 0;
}

int openPrivateAppend(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    // A symbolic link in the home would send the lines (and the mode change below) to
    // whatever it names: refused with ELOOP. So is anything but a plain file.
    const int fd =
        ::open(native.constData(),
               O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0)
        return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = ELOOP;
        return -1;
    }
    if (st.st_mode & 0077)
        ::fchmod(fd, 0600);
    return fd;
}

bool writeAll(int fd, const QByteArray& data)
{
    const char* p = data.constData();
    qint64 left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        left -= n;
    }
    return true;
}

bool writeFileAtomically(const QString& path, const QByteArray& data)
{
    QByteArray tmpl = QFile::encodeName(path) + ".XXXXXX";
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // created 0600
    if (fd < 0)
        return false;
    bool ok = writeAll(fd, data) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok)
        ok = ::rename(tmpl.constData(), QFile::encodeName(path).constData()) == 0;
    if (!ok)
        ::unlink(tmpl.constData());
    return ok;
}

}  // namespace files
}  // namespace khost
