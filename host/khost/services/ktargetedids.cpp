#include "ktargetedids.h"

#include <khost/hostruntime.h>
#include <khost/services/kfiltermanagerimpl.h>
#include <khost/store/kccstoreservice.h>
#include <khost/store/kccvaluecodec.h>

#include <applib/applib.h>
#include <applib/kifiltermanager.h>
#include <runlib/kcc.h>

#include <QHash>
#include <QVariant>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace khost {

namespace {

const QString kIdsPrefix = QStringLiteral("ids/");
const QString kExpiryPrefix = QStringLiteral("expiration/");
const QString kVersionKey = QStringLiteral("config/ver");
constexpr char kVersionKeyBytes[] = "config/ver";
constexpr char kExpiryPrefixBytes[] = "expiration/";
// The longest key LMDB takes (its default maximum key size).
constexpr int kMaxKeySize = 511;

// What a list was derived from: the filter key and, as stored, the two entries whose
// change means that the list in force may have changed (empty when absent).
struct Entry
{
    QString filterKey;
    QByteArray expiryKey;  // UTF-8 of "expiration/" + filter key
    QByteArray expiry;
    QByteArray version;
    QSharedPointer<const KTargetedIds::List> list;
};

struct Cache
{
    std::mutex mutex;
    QHash<qint64, Entry> entries;
    quint64 generation = 0;  // bumped by every invalidation
};

Cache& cache()
{
    static Cache* instance = new Cache;  // never destroyed: readers may run at exit
    return *instance;
}

QSharedPointer<const KTargetedIds::List> emptyList()
{
    static const QSharedPointer<const KTargetedIds::List> none =
        QSharedPointer<const KTargetedIds::List>::create();
    return none;
}

constexpr size_t kPrefaultFrom = size_t(64) << 10;

// A large value is read straight from the store's map: its pages are mapped in one call
// rather than one fault at a time, which costs several times the parse where page
// tables are expensive to change (virtual machines). Without MADV_POPULATE_READ (older
// kernels) the pages fault in as they are read.
void prefault(const char* data, size_t size)
{
#ifdef MADV_POPULATE_READ
    static const quintptr pageMask = quintptr(::sysconf(_SC_PAGESIZE)) - 1;
    if (size < kPrefaultFrom) {
        return;
    }
    const quintptr start = reinterpret_cast<quintptr>(data) & ~pageMask;
    ::madvise(reinterpret_cast<void*>(start), reinterpret_cast<quintptr>(data) + size - start,
              MADV_POPULATE_READ);
#else
    Q_UNUSED(data);
    Q_UNUSED(size);
#endif
}

// The ids of a stored list value (tag byte and payload, as the store keeps it); false
// when the value is no list, as the JSON parser judges it.
bool parseStored(const char* data, size_t size, KTargetedIds::List& list)
{
    prefault(data, size);
    if (size > 0 && (data[0] == 'b' || data[0] == 's') &&
        list.setCompactJson(data + 1, data + size)) {
        return true;
    }
    const QVariant stored = KccValueCodec::decode(data, size);
    if (!stored.isValid() || stored.isNull()) {
        return false;
    }
    QStringList texts;
    if (!applib::KFilterManagerImpl::parseIdList(stored.toByteArray(), texts)) {
        return false;
    }
    std::vector<qint64> ids;
    ids.reserve(static_cast<size_t>(texts.size()));
    for (const QString& text : qAsConst(texts)) {
        ids.push_back(text.toLongLong());
    }
    list.setIds(std::move(ids));
    return true;
}

// How many of the eight bytes at `p` (which must be readable) are decimal digits before
// the first one that is not, up to 7, with their value; 8 when all eight are digits.
// Eight bytes at a time: the ids of a list are a few digits each, and a byte-wise loop
// spends most of its time on the branch that ends each one.
Q_ALWAYS_INLINE int leadingDigits(const char* p, quint64& value)
{
    quint64 chunk;
    std::memcpy(&chunk, p, sizeof(chunk));
    if (Q_BYTE_ORDER != Q_LITTLE_ENDIAN) {
        return 8;
    }
    // Byte i (the i-th character) becomes its digit value; a byte below '0' borrows from
    // the bytes above it, which only matters for bytes after the first non-digit.
    const quint64 digitsOf = chunk - 0x3030303030303030ull;
    // The high bit marks a byte that is no digit: below '0' (it wrapped) or above '9'.
    const quint64 nonDigits =
        (digitsOf | (digitsOf + 0x7676767676767676ull)) & 0x8080808080808080ull;
    if (nonDigits == 0) {
        return 8;
    }
    const int count = __builtin_ctzll(nonDigits) / 8;
    if (count == 0) {
        value = 0;
        return 0;
    }
    // The digits as the last `count` of eight (leading zeros in front), then the usual
    // pairwise combination: 8 digits -> 4 pairs -> 2 quadruples -> 1 value.
    quint64 v = (digitsOf << (8 * (8 - count)));
    v = (v * 10) + (v >> 8);
    v = (((v & 0x000000FF000000FFull) * (100 + (1000000ull << 32))) +
         (((v >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32)))) >>
        32;
    value = v & 0xFFFFFFFFull;
    return count;
}

// Walks a compact JSON array of plain integers, calling `take` with each. Answers false
// for anything else (blanks, fractions, exponents, strings, leading zeros, more than 15
// digits, garbage), which the JSON parser then decides on. 15 digits keep every id exact
// whichever way the parser holds numbers. `take` answering false stops the walk (false).
template <typename Take>
bool walkCompact(const char* begin, const char* end, Take take)
{
    if (end - begin < 2 || *begin != '[' || end[-1] != ']') {
        return false;
    }
    const char* p = begin + 1;
    const char* const stop = end - 1;  // the ']': no digit, so every digit loop ends there
    if (p == stop) {
        return true;
    }
    for (;;) {
        const bool negative = *p == '-';
        p += negative ? 1 : 0;
        const char* first = p;
        quint64 value = 0;
        int leading = stop - p >= 7 ? leadingDigits(p, value) : 8;
        if (leading < 8) {
            p += leading;
        } else {
            // Near the end, or eight digits and more: one at a time.
            value = 0;
            while (static_cast<unsigned char>(*p - '0') < 10) {
                value = value * 10 + quint64(*p - '0');
                ++p;
            }
        }
        const std::ptrdiff_t digits = p - first;
        if (digits == 0 || digits > 15 || (digits > 1 && *first == '0')) {
            return false;
        }
        if (!take(negative ? -qint64(value) : qint64(value))) {
            return false;
        }
        if (p == stop) {
            return true;
        }
        if (*p != ',' || ++p == stop) {
            return false;
        }
    }
}

// The id that the text [p, stop) is, by the rules of walkCompact(); false when none.
bool compactToken(const char* p, const char* stop, qint64& id)
{
    const bool negative = p != stop && *p == '-';
    p += negative ? 1 : 0;
    const std::ptrdiff_t digits = stop - p;
    if (digits <= 0 || digits > 15 || (digits > 1 && *p == '0')) {
        return false;
    }
    quint64 value = 0;
    for (; p != stop; ++p) {
        if (static_cast<unsigned char>(*p - '0') >= 10) {
            return false;
        }
        value = value * 10 + quint64(*p - '0');
    }
    id = negative ? -qint64(value) : qint64(value);
    return true;
}

// The first and the last id of a compact array of at least one id.
bool compactEnds(const char* begin, const char* end, qint64& first, qint64& last)
{
    if (end - begin < 3 || *begin != '[' || end[-1] != ']') {
        return false;
    }
    const char* const stop = end - 1;
    const char* firstEnd = std::find(begin + 1, stop, ',');
    const char* lastBegin = stop;
    while (lastBegin > begin + 1 && lastBegin[-1] != ',') {
        --lastBegin;
    }
    return compactToken(begin + 1, firstEnd, first) && compactToken(lastBegin, stop, last);
}

int get(MDB_txn* txn, MDB_dbi dbi, const char* key, size_t size, MDB_val& value)
{
    if (size == 0 || size > size_t(kMaxKeySize)) {
        return MDB_NOTFOUND;
    }
    MDB_val k{size, const_cast<char*>(key)};
    return mdb_get(txn, dbi, &k, &value);
}

bool isPresent(const char* data, size_t size)
{
    const QVariant value = KccValueCodec::decode(data, size);
    return value.isValid() && !value.isNull();
}

// The list in force, read in the transaction.
int build(MDB_txn* txn, MDB_dbi dbi, const QString& filterKey,
          QSharedPointer<const KTargetedIds::List>& out)
{
    auto list = QSharedPointer<KTargetedIds::List>::create();
    out = list;
    const QByteArray ownKey = (kIdsPrefix + filterKey).toUtf8();
    MDB_val v;
    int rc = get(txn, dbi, ownKey.constData(), size_t(ownKey.size()), v);
    if (rc != 0 && rc != MDB_NOTFOUND) {
        return rc;
    }
    if (rc == 0 && parseStored(static_cast<const char*>(v.mv_data), v.mv_size, *list)) {
        list->source = KTargetedIds::Source::CurrentFilters;
        list->filterKey = filterKey;
        return 0;
    }
    // No list for these filters yet: the one written last. Lists are written with their
    // expiry (write time + 7 days), so the latest expiry names the latest list.
    MDB_cursor* cursor = nullptr;
    rc = mdb_cursor_open(txn, dbi, &cursor);
    if (rc != 0) {
        return rc;
    }
    const size_t prefixSize = sizeof(kExpiryPrefixBytes) - 1;
    MDB_val k{prefixSize, const_cast<char*>(kExpiryPrefixBytes)};
    qint64 bestExpiry = 0;
    QString bestKey;
    for (rc = mdb_cursor_get(cursor, &k, &v, MDB_SET_RANGE); rc == 0;
         rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) {
        if (k.mv_size < prefixSize || std::memcmp(k.mv_data, kExpiryPrefixBytes, prefixSize) != 0) {
            break;
        }
        const QString key = QString::fromUtf8(static_cast<const char*>(k.mv_data) + prefixSize,
                                              static_cast<int>(k.mv_size - prefixSize));
        const qint64 expiry = KccValueCodec::decode(static_cast<const char*>(v.mv_data), v.mv_size)
                                  .toString()
                                  .toLongLong();
        const QByteArray idsKey = (kIdsPrefix + key).toUtf8();
        MDB_val ids;
        const int found = get(txn, dbi, idsKey.constData(), size_t(idsKey.size()), ids);
        if (found != 0 && found != MDB_NOTFOUND) {
            rc = found;
            break;
        }
        if (found != 0 || !isPresent(static_cast<const char*>(ids.mv_data), ids.mv_size)) {
            continue;
        }
        if (bestKey.isNull() || expiry > bestExpiry || (expiry == bestExpiry && key > bestKey)) {
            bestExpiry = expiry;
            bestKey = key;
        }
    }
    mdb_cursor_close(cursor);
    if (rc != 0 && rc != MDB_NOTFOUND) {
        return rc;
    }
    if (bestKey.isNull()) {
        return 0;
    }
    const QByteArray bestIdsKey = (kIdsPrefix + bestKey).toUtf8();
    rc = get(txn, dbi, bestIdsKey.constData(), size_t(bestIdsKey.size()), v);
    if (rc != 0) {
        return rc == MDB_NOTFOUND ? 0 : rc;
    }
    if (parseStored(static_cast<const char*>(v.mv_data), v.mv_size, *list)) {
        list->source = KTargetedIds::Source::LastStored;
        list->filterKey = bestKey;
    } else {
        list->setIds({});
    }
    return 0;
}

// ---- a store other than the runtime's: through the host API ---------------------

QByteArray asStored(const QVariant& value)
{
    QByteArray bytes;
    if (!value.isValid() || value.isNull() || !KccValueCodec::encode(value, bytes)) {
        bytes.clear();
    }
    return bytes;
}

bool parseVariant(const QVariant& stored, KTargetedIds::List& list)
{
    const QByteArray bytes = asStored(stored);
    return !bytes.isEmpty() && parseStored(bytes.constData(), size_t(bytes.size()), list);
}

QSharedPointer<const KTargetedIds::List> buildThroughApi(qint64 projectId, const QString& filterKey)
{
    auto list = QSharedPointer<KTargetedIds::List>::create();
    const QString store = QString::fromUtf8(KTargetedIds::storeName(projectId));
    runlib::kcc::ReadOptions options;
    options.store = store;
    const QVariant own = runlib::kcc::flushRead(kIdsPrefix + filterKey, QVariant(), options);
    if (own.isValid() && !own.isNull() && parseVariant(own, *list)) {
        list->source = KTargetedIds::Source::CurrentFilters;
        list->filterKey = filterKey;
        return list;
    }
    QVariantMap all;
    if (!HostRuntime::readOpenStore(store, all)) {
        return list;
    }
    qint64 bestExpiry = 0;
    QString bestKey;
    for (auto it = all.cbegin(); it != all.cend(); ++it) {
        if (!it.key().startsWith(kExpiryPrefix)) {
            continue;
        }
        const QString key = it.key().mid(kExpiryPrefix.size());
        const qint64 expiry = it.value().toString().toLongLong();
        const QVariant ids = all.value(kIdsPrefix + key);
        if (!ids.isValid() || ids.isNull()) {
            continue;
        }
        if (bestKey.isNull() || expiry > bestExpiry || (expiry == bestExpiry && key > bestKey)) {
            bestExpiry = expiry;
            bestKey = key;
        }
    }
    if (!bestKey.isNull() && parseVariant(all.value(kIdsPrefix + bestKey), *list)) {
        list->source = KTargetedIds::Source::LastStored;
        list->filterKey = bestKey;
    } else {
        list->setIds({});
    }
    return list;
}

QSharedPointer<const KTargetedIds::List> currentThroughApi(runlib::kcc::IStoreService* store,
                                                           qint64 projectId)
{
    Cache& c = cache();
    quint64 generation = 0;
    {
        std::lock_guard<std::mutex> locker(c.mutex);
        generation = c.generation;
    }
    Entry entry;
    entry.filterKey = KTargetedIds::currentFilterKey(projectId);
    runlib::kcc::ReadOptions options;
    options.store = QString::fromUtf8(KTargetedIds::storeName(projectId));
    QVariantMap out;
    const QString expiryKey = kExpiryPrefix + entry.filterKey;
    if (!store->batchRead({expiryKey, kVersionKey}, options, out)) {
        return emptyList();
    }
    entry.expiry = asStored(out.value(expiryKey));
    entry.version = asStored(out.value(kVersionKey));
    {
        std::lock_guard<std::mutex> locker(c.mutex);
        const auto it = c.entries.constFind(projectId);
        if (it != c.entries.constEnd() && it->filterKey == entry.filterKey &&
            it->expiry == entry.expiry && it->version == entry.version) {
            return it->list;
        }
    }
    // Built without the lock: other projects need not wait for this one's store reads.
    entry.list = buildThroughApi(projectId, entry.filterKey);
    entry.expiryKey = expiryKey.toUtf8();
    std::lock_guard<std::mutex> locker(c.mutex);
    if (generation == c.generation) {
        c.entries.insert(projectId, entry);
    }
    return entry.list;
}

}  // namespace

// ---- List -----------------------------------------------------------------------

void KTargetedIds::List::clear()
{
    m_min = 0;
    m_max = -1;
    m_count = 0;
    m_bits.clear();
    m_ids.clear();
    m_buckets.clear();
    m_bucketShift = 0;
}

namespace {

// Whether a bitmap over [min, max] is no larger than an array of `count` ids.
bool dense(qint64 min, qint64 max, quint64 count)
{
    return (quint64(max) - quint64(min)) / 64 < count;
}

}  // namespace

bool KTargetedIds::List::setCompactJson(const char* begin, const char* end)
{
    if (end - begin == 2 && begin[0] == '[' && begin[1] == ']') {
        clear();
        return true;
    }
    // The library writes lists in ascending order: then the first and the last id give
    // the range, and a dense list is read in one pass straight into its bitmap.
    // An id takes at most 17 bytes of the text (sign, 15 digits, comma): that many ids at
    // least decide whether the list is dense without counting them first.
    qint64 first = 0;
    qint64 last = 0;
    if (compactEnds(begin, end, first, last) && first < last &&
        dense(first, last, quint64(end - begin) / 17 + 1)) {
        std::vector<quint64> bits(size_t((quint64(last) - quint64(first)) / 64 + 1), 0);
        qint64 previous = first - 1;
        int count = 0;
        const bool ascending = walkCompact(begin, end, [&](qint64 id) {
            if (id <= previous || id > last) {
                return false;
            }
            previous = id;
            ++count;
            const quint64 bit = quint64(id) - quint64(first);
            bits[size_t(bit / 64)] |= quint64(1) << (bit % 64);
            return true;
        });
        if (ascending) {
            clear();
            m_min = first;
            m_max = last;
            m_count = count;
            m_bits = std::move(bits);
            return true;
        }
    }
    // Any order: collect, then sort.
    std::vector<qint64> ids;
    ids.reserve(size_t(std::count(begin, end, ',')) + 1);
    if (!walkCompact(begin, end, [&ids](qint64 id) {
            ids.push_back(id);
            return true;
        })) {
        return false;
    }
    setIds(std::move(ids));
    return true;
}

void KTargetedIds::List::setIds(std::vector<qint64> ids)
{
    clear();
    if (!std::is_sorted(ids.begin(), ids.end())) {
        std::sort(ids.begin(), ids.end());
    }
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (ids.empty()) {
        return;
    }
    m_min = ids.front();
    m_max = ids.back();
    m_count = int(ids.size());
    if (dense(m_min, m_max, ids.size())) {
        m_bits.assign(size_t((quint64(m_max) - quint64(m_min)) / 64 + 1), 0);
        for (qint64 id : ids) {
            const quint64 bit = quint64(id) - quint64(m_min);
            m_bits[size_t(bit / 64)] |= quint64(1) << (bit % 64);
        }
        return;
    }
    m_ids = std::move(ids);
    // Buckets of 2^shift ids over the range, about one per two ids: a lookup searches
    // the few ids of its bucket instead of the whole array.
    const quint64 range = quint64(m_max) - quint64(m_min);
    const quint64 wanted = std::max<quint64>(1, m_ids.size() / 2);
    unsigned shift = 0;
    while (shift < 63 && (range >> shift) >= wanted) {
        ++shift;
    }
    m_bucketShift = shift;
    const size_t buckets = size_t(range >> shift) + 1;
    m_buckets.assign(buckets + 1, quint32(m_ids.size()));
    size_t next = 0;
    for (size_t i = 0; i < m_ids.size(); ++i) {
        const size_t bucket = size_t((quint64(m_ids[i]) - quint64(m_min)) >> shift);
        while (next <= bucket) {
            m_buckets[next++] = quint32(i);
        }
    }
}

bool KTargetedIds::List::contains(qint64 id) const
{
    if (m_count == 0 || id < m_min || id > m_max) {
        return false;
    }
    const quint64 offset = quint64(id) - quint64(m_min);
    if (!m_bits.empty()) {
        return (m_bits[size_t(offset / 64)] >> (offset % 64)) & 1;
    }
    const size_t bucket = size_t(offset >> m_bucketShift);
    const auto begin = m_ids.begin() + m_buckets[bucket];
    const auto end = m_ids.begin() + m_buckets[bucket + 1];
    return std::binary_search(begin, end, id);
}

// ---- KTargetedIds ---------------------------------------------------------------

QByteArray KTargetedIds::storeName(qint64 projectId)
{
    return "kpx_" + QByteArray::number(projectId) + "_ids";
}

QString KTargetedIds::currentFilterKey(qint64 projectId)
{
    const QSharedPointer<applib::KIFilterManager> filters = applib::filterManager();
    return filters ? filters->filterMd5(filters->filters(projectId)) : QString();
}

QSharedPointer<const KTargetedIds::List> KTargetedIds::current(qint64 projectId)
{
    runlib::kcc::IStoreService* store = runlib::kcc::service();
    if (!store) {
        return emptyList();
    }
    auto* own = dynamic_cast<KccStoreService*>(store);
    if (!own) {
        return currentThroughApi(store, projectId);
    }
    Check check(projectId);
    const KTargetedIds::List* list = nullptr;
    const bool ok = own->readRaw(
        {storeName(projectId)},
        [&](MDB_txn* txn, const std::vector<MDB_dbi>& handles, const std::vector<bool>& exists) {
            int rc = 0;
            list = check.inTransaction(txn, handles[0], exists[0], rc);
            return rc;
        });
    if (!ok || !list) {
        return emptyList();
    }
    check.finish();
    return check.list();
}

void KTargetedIds::invalidate(qint64 projectId)
{
    Cache& c = cache();
    std::lock_guard<std::mutex> locker(c.mutex);
    c.entries.remove(projectId);
    ++c.generation;
}

void KTargetedIds::invalidateAll()
{
    Cache& c = cache();
    std::lock_guard<std::mutex> locker(c.mutex);
    c.entries.clear();
    ++c.generation;
}

// ---- Check ----------------------------------------------------------------------

KTargetedIds::Check::Check(qint64 projectId) : m_projectId(projectId)
{
    Cache& c = cache();
    {
        std::lock_guard<std::mutex> locker(c.mutex);
        m_generation = c.generation;
        const auto it = c.entries.constFind(projectId);
        if (it != c.entries.constEnd()) {
            m_filterKey = it->filterKey;
            m_expiryKey = it->expiryKey;
            m_list = it->list;
            m_expiry = it->expiry;
            m_version = it->version;
            return;
        }
    }
    // Asked before the transaction: the filter manager takes the runtime's locks. The
    // generation was taken first, so a filter change meanwhile keeps this list from
    // being remembered.
    m_filterKey = currentFilterKey(projectId);
    m_expiryKey = (kExpiryPrefix + m_filterKey).toUtf8();
}

const KTargetedIds::List* KTargetedIds::Check::inTransaction(MDB_txn* txn, MDB_dbi ids,
                                                             bool idsExist, int& rc)
{
    rc = 0;
    QByteArray expiry;
    QByteArray version;
    if (idsExist) {
        MDB_val v;
        rc = get(txn, ids, m_expiryKey.constData(), size_t(m_expiryKey.size()), v);
        if (rc != 0 && rc != MDB_NOTFOUND) {
            return nullptr;
        }
        const bool hasExpiry = rc == 0;
        MDB_val w;
        rc = get(txn, ids, kVersionKeyBytes, sizeof(kVersionKeyBytes) - 1, w);
        if (rc != 0 && rc != MDB_NOTFOUND) {
            return nullptr;
        }
        const bool hasVersion = rc == 0;
        rc = 0;
        const bool same =
            m_list && !m_rebuilt &&
            (hasExpiry ? size_t(m_expiry.size()) == v.mv_size &&
                             std::memcmp(m_expiry.constData(), v.mv_data, v.mv_size) == 0
                       : m_expiry.isEmpty()) &&
            (hasVersion ? size_t(m_version.size()) == w.mv_size &&
                              std::memcmp(m_version.constData(), w.mv_data, w.mv_size) == 0
                        : m_version.isEmpty());
        if (same) {
            return m_list.data();
        }
        if (hasExpiry) {
            expiry = QByteArray(static_cast<const char*>(v.mv_data), int(v.mv_size));
        }
        if (hasVersion) {
            version = QByteArray(static_cast<const char*>(w.mv_data), int(w.mv_size));
        }
    } else if (m_list && !m_rebuilt && m_expiry.isEmpty() && m_version.isEmpty()) {
        return m_list.data();
    }
    QSharedPointer<const List> list = emptyList();
    if (idsExist) {
        rc = build(txn, ids, m_filterKey, list);
        if (rc != 0) {
            return nullptr;
        }
    }
    m_list = list;
    m_expiry = expiry;
    m_version = version;
    m_rebuilt = true;
    return m_list.data();
}

void KTargetedIds::Check::finish()
{
    if (!m_rebuilt || !m_list) {
        return;
    }
    Cache& c = cache();
    std::lock_guard<std::mutex> locker(c.mutex);
    if (m_generation == c.generation) {
        c.entries.insert(m_projectId, Entry{m_filterKey, m_expiryKey, m_expiry, m_version, m_list});
    }
}

}  // namespace khost
