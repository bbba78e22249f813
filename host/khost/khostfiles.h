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

// Writes one buffer with a single write() call (retried on EINTR, continued on a short
// write). Answers success.
bool writeAll(int fd, const QByteArray& data);

// Replaces the file atomically (temporary file 0600 in the same folder, fsync, rename).
bool writeFileAtomically(const QString& path, const QByteArray& data);

}  // namespace files
}  // namespace khost
