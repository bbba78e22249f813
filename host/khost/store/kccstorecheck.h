// Looks at an LMDB store folder before the store maps it. LMDB keeps no page checksums
// and reads its data file through a memory map, so a truncated or overwritten data.mdb
// crashes whatever touches a missing page (SIGBUS) instead of failing a call. The check
// therefore reads both meta pages with plain reads (magic, version, page size, last page
// against the file size, roots within the file) and then walks every database once in a
// short-lived child process: a crash or an LMDB error there marks the file damaged and
// leaves the caller untouched. A damaged file is moved aside, never deleted.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <utility>
#include <vector>

namespace khost {

class KccStoreCheck
{
public:
    enum Verdict
    {
        Sound,      // no data file yet, or both checks passed
        Damaged,    // the content is not a usable store (reason says why)
        Unchecked,  // the file could not be read (permissions...): not a content fault
    };

    // Checks <dir>/data.mdb. `reason` gets a short text for Damaged and Unchecked. The
    // walk may take up to `timeoutMs`; a walk still running then counts as damaged (a
    // looped page chain) and is killed.
    static Verdict check(const QString& dir, QString* reason, int timeoutMs = 60000);

    // Renames <dir>/data.mdb to <dir>/data.mdb.damaged-<UTC time> (and drops lock.mdb,
    // whose reader table described the old file). Answers the new path, or an empty
    // text when the rename failed.
    static QString moveAside(const QString& dir);

    // What could still be read of a damaged data file, walked as check() walks it: in
    // child processes, so that a page that crashes the reader only ends that child. A
    // database whose walk failed is walked no further; the next child starts at the
    // database after it.
    struct Database
    {
        QByteArray name;
        std::vector<std::pair<QByteArray, QByteArray>> entries;  // in key order
        bool complete = false;                                   // walked to its end
    };
    struct Salvage
    {
        std::vector<Database> databases;
        bool namesComplete = false;  // the list of databases was read to its end
    };
    static Salvage salvage(const QString& file, int timeoutMs = 60000);
};

}  // namespace khost
