// Change watch on one file, the Linux form of a registry key change notification bound
// to an auto-reset event. An inotify descriptor watches the file's folder (a save by
// rename replaces the file, so a watch on the file itself would be lost) and is
// filtered to the file's name. The descriptor becomes readable on a change; drain()
// reads it empty, which resets it and re-arms the watch.
#pragma once

#include <QString>

#include <cstdint>

class KFileChangeWatch
{
public:
    enum class DrainResult
    {
        Unchanged,  // only events of other files of the folder
        Changed,    // the file was written, replaced, touched or removed
        Failed      // the descriptor could not be read or the watch not renewed
    };

    // Writes, renames and links into place, attribute changes (the mtime of a
    // save) and removal of the file.
    static const std::uint32_t DefaultMask;

    KFileChangeWatch() = default;
    ~KFileChangeWatch();
    KFileChangeWatch(const KFileChangeWatch&) = delete;
    KFileChangeWatch& operator=(const KFileChangeWatch&) = delete;

    // Starts watching `filePath`, creating its folder when missing. False when the
    // folder cannot be created or inotify refuses.
    bool open(const QString& filePath, std::uint32_t mask = DefaultMask);
    void close();

    bool isOpen() const { return m_fd >= 0; }
    // The non-blocking inotify descriptor; readable while changes are queued.
    int descriptor() const { return m_fd; }
    int watchDescriptor() const { return m_wd; }
    std::uint32_t mask() const { return m_mask; }
    QString filePath() const { return m_filePath; }

    // Reads every queued event. When the folder itself went away, it is created again
    // and watched anew (and that counts as a change).
    DrainResult drain();

private:
    bool addWatch();

    int m_fd = -1;
    int m_wd = -1;
    std::uint32_t m_mask = 0;
    QString m_filePath;
    QString m_folder;
    QByteArray m_name;
};
