// File helpers of the host runtime. Everything the runtime creates in a host home is
// private to the user (folders 0700, files 0600): the store and the settings may hold
// private configuration, and the logs and events are the user's.
#pragma once

#include <QByteArray>
#include <QString>

namespace khost {
namespace files {

// Creates the folder (and missing parents) with mode 0700. A folder that already
// exists keeps its mode unless `tighten` is set, in which case it is made 0700.
bool ensurePrivateDir(const QString& path, bool tighten);

// Opens (creating with 0600) a file for appending with O_APPEND, so that several
// processes can append whole lines with one write() each. Answers the descriptor or -1;
// a symbolic link or anything but a plain file is refused (-1, errno ELOOP).
int openPrivateAppend(const QString& path);

// Opens an existing file of the home for reading. The open never blocks (a FIFO in the
// file's place would hold open() until a writer comes, and the first read after it) and
// anything but a plain file is refused. Answers the descriptor, in blocking mode, or -1
// with errno set: ENOENT for a missing file, ENODEV for one that is not a plain file
// (describeError() names both). A symbolic link is followed only with `followLinks`;
// otherwise it counts as not a plain file.
int openRegularForRead(const QString& path, bool followLinks = false);

// The whole content of a plain file, read through openRegularForRead(). Answers false
// with errno set as that function does.
bool readRegularFile(const QString& path, QByteArray* content, bool followLinks = false);

// True when something that is not a plain file (a FIFO, a socket, a device, a folder)
// stands at the path; a symbolic link counts by what it names.
bool isSpecialFile(const QString& path);

// The text of an errno from the functions above; ENODEV reads "not a regular file".
QString describeError(int error);

// Writes one buffer with a single write() call (retried on EINTR, continued on a short
// write). Answers success.
bool writeAll(int fd, const QByteArray& data);

// Replaces the file atomically (temporary file 0600 in the same folder, fsync, rename).
bool writeFileAtomically(const QString& path, const QByteArray& data);

}  // namespace files
}  // namespace khost
