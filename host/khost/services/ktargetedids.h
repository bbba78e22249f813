// KTargetedIds: which stored items apply to this client. A project's stored document is
// the one every client gets; the ids answer of the service, kept in the ids store under
// "ids/" + the filter key of the client's filters, lists the items meant for this one.
// The host's readers (KConfigReader, KOrlix) answer only items on that list.
//
// The list in force for a project:
// - the list stored for the current filters, when there is one;
// - else the list stored last (the one with the latest expiry): right after a filter
//   change the service has not yet answered for the new filters, and until it does the
//   host goes on reading what it read before (offline too) instead of losing its whole
//   configuration or, worse, seeing every item of every client;
// - else none: nothing applies. Every write of the library's data carries the ids list in
//   the same transaction, so stored items without any list did not come from a sync.
//
// Each call checks the list's expiry entry and the stored ids version (one read) and
// parses a list again only when they changed, so a reader sees another process's write
// at once without the library having to announce it. Thread-safe.
#pragma once

#include <QSet>
#include <QSharedPointer>
#include <QString>

namespace khost {

class KTargetedIds
{
public:
    enum class Source
    {
        None,            // no list is stored: no item applies
        CurrentFilters,  // the list of the client's current filters
        LastStored,      // no list for the current filters yet: the one stored last
    };

    struct List
    {
        Source source = Source::None;
        QString filterKey;  // the filter key the list was stored under
        QSet<qint64> ids;
        bool contains(qint64 id) const { return ids.contains(id); }
    };

    // The list in force for the project now; never null (no store: an empty list).
    static QSharedPointer<const List> current(qint64 projectId);
    // The filter key of the project's current filters (empty without a filter manager).
    static QString currentFilterKey(qint64 projectId);
    // Drop what is remembered of a project / of every project.
    static void invalidate(qint64 projectId);
    static void invalidateAll();
};

}  // namespace khost
