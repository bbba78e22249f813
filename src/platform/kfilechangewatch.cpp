#include "platform/kfilechangewatch.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <sys/inotify.h>
#include <unistd.h>

// IN_CREATE: QSaveFile (and so QSettings) writes an unnamed temporary file and links it
// into place when the file does not exist yet; a save over an existing file renames.
// IN_MODIFY rather than IN_CLOSE_WRITE for writes in place: opening the file for writing
// without writing (the host does that to fix the file's mode before every access)
// must not count as a change, or every reader would wake every watcher, whose reads
// would wake them again.
const std::uint32_t KFileChangeWatch::DefaultMask =
    IN_MODIFY | IN_MOVED_TO | IN_CREATE | IN_ATTRIB | IN_DELETE;

KFileChangeWatch::~KFileChangeWatch()
{
    close();
}

bool KFileChangeWatch::open(const QString& filePath, std::uint32_t mask)
{
    close();
    const QFileInfo info(filePath);
    m_filePath = info.absoluteFilePath();
    m_folder = info.absolutePath();
    m_name = QFile::encodeName(info.fileName());
    m_mask = mask;
    if (m_name.isEmpty())
        return false;
    m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_fd < 0)
        return false;
    if (!addWatch()) {
        close();
        return false;
    }
    return true;
}

void KFileChangeWatch::close()
{
    if (m_fd >= 0)
        ::close(m_fd);  // also removes the watch
    m_fd = -1;
    m_wd = -1;
}

bool KFileChangeWatch::addWatch()
{
    if (!QDir().mkpath(m_folder))
        return false;
    // IN_ONLYDIR: a file put where the folder should be is not watched by mistake.
    m_wd = ::inotify_add_watch(m_fd, QFile::encodeName(m_folder).constData(), m_mask | IN_ONLYDIR);
    return m_wd >= 0;
}

KFileChangeWatch::DrainResult KFileChangeWatch::drain()
{
    if (m_fd < 0)
        return DrainResult::Failed;
    bool changed = false;
    bool watchLost = false;
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
        const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            return DrainResult::Failed;
        }
        if (n == 0)
            break;
        for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            inotify_event event;
            std::memcpy(&event, buffer + offset, sizeof event);
            const char* name = buffer + offset + sizeof(inotify_event);
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
            if (event.mask & IN_Q_OVERFLOW) {
                changed = true;  // events were lost; one of them may have been ours
                continue;
            }
            if (event.mask & IN_IGNORED) {
                if (event.wd == m_wd)
                    watchLost = true;
                continue;
            }
            if (event.wd != m_wd || !(event.mask & m_mask) || event.len == 0)
                continue;
            const size_t nameLength = ::strnlen(name, event.len);
            if (nameLength == size_t(m_name.size()) &&
                std::memcmp(name, m_name.constData(), nameLength) == 0)
                changed = true;
        }
    }
    if (watchLost) {
        m_wd = -1;
        if (!addWatch())
            return DrainResult::Failed;
        changed = true;
    }
    return changed ? DrainResult::Changed : DrainResult::Unchanged;
}
