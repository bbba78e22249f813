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
// A list is parsed once and kept compact: a bitmap over its range when dense, else a
// sorted array with a bucket index. Each use checks the list's expiry entry and the
// stored ids version (in the reader's own read transaction where it has one) and parses
// a list again only when they changed, so a reader sees another process's write at once
// without the library having to announce it. The filter key is
// remembered with the list: a filter change reaches it through invalidate(), which the
// runtime calls before it runs the filter-change callbacks. Thread-safe.
//
// Parsing a list of 100,000 ids takes most of a millisecond, and a host's first read
// after its start (or after a sync) would wait for it although it asks for one id. So a
// reader in a read transaction (Check::contains()) answers the first reads of a large
// list in the form the library writes (plain ids and commas) from its stored text: one
// pass checks that form, then a search finds the id between two delimiters, which in
// that form is exactly membership. The set is parsed by the read after a few such reads
// of the same list. A list in any other form, or a small one, is parsed at once.
#pragma once

#include <QByteArray>
#include <QSharedPointer>
#include <QString>

#include <lmdb.h>

#include <vector>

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

    class List
    {
    public:
        Source source = Source::None;
        QString filterKey;  // the filter key the list was stored under

        bool contains(qint64 id) const;
        int size() const { return m_count; }
        // Takes the ids in any order, duplicates allowed.
        void setIds(std::vector<qint64> ids);
        // Takes a compact JSON array of plain integers, the form the library writes;
        // false (and the list unchanged) for any other text.
        bool setCompactJson(const char* begin, const char* end);

    private:
        void clear();

        // A dense list (at least one id in 64 of its range) is a bitmap over its range,
        // no larger than the array and one probe per lookup; a sparse one a sorted array
        // with a bucket index over its range (a few probes).
        qint64 m_min = 0;
        qint64 m_max = -1;
        int m_count = 0;
        std::vector<quint64> m_bits;     // bit (id - min) set when id is on the list
        std::vector<qint64> m_ids;       // sorted, unique
        std::vector<quint32> m_buckets;  // first index of each bucket
        unsigned m_bucketShift = 0;      // a bucket holds 2^shift consecutive ids
    };

    // How the list in force of a project is remembered (for tests of the readers).
    enum class Remembered
    {
        Nothing,
        Text,  // by its stored text: the first reads after it changed
        Set,
    };
    static Remembered remembered(qint64 projectId);

    // The list in force for the project now; never null (no store: an empty list).
    static QSharedPointer<const List> current(qint64 projectId);
    // The filter key of the project's current filters (empty without a filter manager).
    static QString currentFilterKey(qint64 projectId);
    // Drop what is remembered of a project / of every project.
    static void invalidate(qint64 projectId);
    static void invalidateAll();

    // For a reader of the runtime's store that reads items in a read transaction of its
    // own: the list is checked, and when needed parsed, in that same transaction, so
    // that it belongs to the state of the store the items were read from.
    //   KTargetedIds::Check check(projectId);   // before the transaction
    //   ... rc = check.contains(txn, idsHandle, idsExists, id, on) ...
    //   check.finish();                         // after it: remembers a new list
    // contains() and inTransaction() may run again when the transaction is retried.
    class Check
    {
    public:
        explicit Check(qint64 projectId);
        // Whether `id` is on the list in force in the transaction (`on`); answers 0, or
        // the LMDB error of a failed read. May answer from the list's stored text.
        int contains(MDB_txn* txn, MDB_dbi ids, bool idsExist, qint64 id, bool& on);
        // The list in force in the transaction as a set; null only when an LMDB read
        // failed (`rc`).
        const List* inTransaction(MDB_txn* txn, MDB_dbi ids, bool idsExist, int& rc);
        void finish();
        // The list in force after inTransaction() (null after a contains() that answered
        // from the stored text).
        QSharedPointer<const List> list() const { return m_list; }

    private:
        int resolve(MDB_txn* txn, MDB_dbi ids, bool idsExist, bool asSet);

        qint64 m_projectId;
        quint64 m_generation = 0;
        QString m_filterKey;
        QByteArray m_expiryKey;
        // The remembered list, then the one in force: a set, or (m_list null) the stored
        // text under m_textKey, of m_textSize bytes; m_text points to it in the
        // transaction.
        bool m_known = false;
        QSharedPointer<const List> m_list;
        QByteArray m_textKey;
        size_t m_textSize = 0;
        MDB_val m_text{0, nullptr};
        bool m_textReusable = false;  // the remembered text may answer this read
        QByteArray m_expiry;          // the entries it was derived from, as stored
        QByteArray m_version;
        bool m_rebuilt = false;
    };

    // The name of the project's ids store.
    static QByteArray storeName(qint64 projectId);
};

}  // namespace khost
