#include "khostfiles.h"

#include <QDir>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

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
    if (fd < 0) {
        // A FIFO no process reads (O_NONBLOCK makes that ENXIO instead of a wait).
        if (errno == ENXIO)
            errno = ELOOP;
        return -1;
    }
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

int openRegularForRead(const QString& path, bool followLinks)
{
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(),
                          O_RDONLY | O_CLOEXEC | O_NONBLOCK | (followLinks ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        // A symbolic link (O_NOFOLLOW) is not a plain file of the home either.
        if (errno == ELOOP)
            errno = ENODEV;
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = ENODEV;
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

bool readRegularFile(const QString& path, QByteArray* content, bool followLinks)
{
    content->clear();
    const int fd = openRegularForRead(path, followLinks);
    if (fd < 0)
        return false;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            content->append(buffer, static_cast<int>(n));
        } else if (n == 0) {
            ::close(fd);
            return true;
        } else if (errno != EINTR) {
            const int error = errno;
            ::close(fd);
            errno = error;
            return false;
        }
    }
}

bool isSpecialFile(const QString& path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && !S_ISREG(st.st_mode);
}

QString describeError(int error)
{
    if (error == ENODEV)
        return QStringLiteral("not a regular file");
    return QString::fromLocal8Bit(std::strerror(error));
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
