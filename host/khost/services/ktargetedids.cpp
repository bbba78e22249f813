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

#ifdef __SSE2__
#include <emmintrin.h>
#endif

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
    // The list in force: the set, or (null) the stored text under textKey.
    QSharedPointer<const KTargetedIds::List> list;
    QByteArray textKey;
    size_t textSize = 0;
    int textReadsLeft = 0;  // reads the text may still answer before the set is parsed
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

// ---- answering from a list's stored text ------------------------------------------

// Lists from this size on are answered from their text by the first reads; a smaller
// one parses in microseconds.
constexpr size_t kTextFrom = size_t(16) << 10;
// How many reads the text of one list answers (the first one included) before the set
// is parsed: a search of a list of 100,000 ids takes a tenth of its parse or less, so
// these reads cost less than the parse they put off.
constexpr int kTextReads = 4;
constexpr std::ptrdiff_t kFetchAhead = 2048;

// Bit i of `digits`, `commas` and `zeros` says whether p[i] is a decimal digit, a comma,
// a '0'; n <= 64 bytes are read.
void classify(const char* p, size_t n, quint64& digits, quint64& commas, quint64& zeros)
{
    char block[64];
    if (n < sizeof(block)) {
        std::memset(block, 0, sizeof(block));
        std::memcpy(block, p, n);
        p = block;
    }
#ifdef __SSE2__
    digits = 0;
    commas = 0;
    zeros = 0;
    const __m128i belowZero = _mm_set1_epi8('0' - 1);
    const __m128i aboveNine = _mm_set1_epi8('9' + 1);
    const __m128i comma = _mm_set1_epi8(',');
    const __m128i zero = _mm_set1_epi8('0');
    for (int i = 0; i < 4; ++i) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
        // Signed compares: bytes from 0x80 on are negative, so never digits.
        const __m128i digit =
            _mm_and_si128(_mm_cmpgt_epi8(v, belowZero), _mm_cmplt_epi8(v, aboveNine));
        const unsigned shift = unsigned(16 * i);
        digits |= quint64(unsigned(_mm_movemask_epi8(digit))) << shift;
        commas |= quint64(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, comma)))) << shift;
        zeros |= quint64(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)))) << shift;
    }
#else
    digits = 0;
    commas = 0;
    zeros = 0;
    for (unsigned i = 0; i < 64; ++i) {
        const quint64 bit = quint64(1) << i;
        digits |= static_cast<unsigned char>(p[i] - '0') < 10 ? bit : 0;
        commas |= p[i] == ',' ? bit : 0;
        zeros |= p[i] == '0' ? bit : 0;
    }
#endif
    const quint64 live = n >= 64 ? ~quint64(0) : (quint64(1) << n) - 1;
    digits &= live;
    commas &= live;
    zeros &= live;
}

// Whether [begin, end) is a list in the form the library writes: "[]", or "[" and ids of
// 1 to 15 digits without a sign or a leading zero, joined by commas, and "]". Such a
// text is a JSON array the compact parser takes, of those ids; in it an id is on the
// list exactly when its digits stand between two delimiters (textContains()). Checks 64
// bytes at a time: the whole list is looked at, for one read.
bool plainList(const char* begin, const char* end)
{
    if (end - begin < 2 || *begin != '[' || end[-1] != ']') {
        return false;
    }
    const char* p = begin + 1;
    const char* const stop = end - 1;
    if (p == stop) {
        return true;
    }
    if (*p == ',' || stop[-1] == ',') {
        return false;
    }
    // What the block before ends with: a digit, a comma, an id's leading '0', and the
    // number of digits of the id it ends in.
    quint64 digitBefore = 0;
    quint64 commaBefore = 0;
    quint64 leadingZeroBefore = 0;
    int runBefore = 0;
    while (p < stop) {
        const size_t n = std::min<size_t>(64, size_t(stop - p));
        const quint64 live = n >= 64 ? ~quint64(0) : (quint64(1) << n) - 1;
        quint64 digits = 0;
        quint64 commas = 0;
        quint64 zeros = 0;
        // The text is read once, mostly from memory rather than the caches: fetching
        // ahead, across the pages the processor's own prefetching stops at, takes a
        // quarter off this pass.
        if (stop - p > kFetchAhead) {
            __builtin_prefetch(p + kFetchAhead);
        }
        classify(p, n, digits, commas, zeros);
        if ((digits | commas) != live) {
            return false;  // a sign, a blank, a fraction, anything else
        }
        if ((commas & ((commas << 1) | commaBefore)) != 0) {
            return false;  // no id between two commas
        }
        const quint64 starts = digits & ~((digits << 1) | digitBefore);
        const quint64 leadingZeros = starts & zeros;
        if ((digits & ((leadingZeros << 1) | leadingZeroBefore)) != 0) {
            return false;  // an id of several digits starting with 0
        }
        // More than 15 digits in a row: across the blocks' border, or within this block
        // (a bit left set where 16 digits start).
        const int leading = ~digits == 0 ? 64 : __builtin_ctzll(~digits);
        quint64 runs = digits;
        runs &= runs >> 1;
        runs &= runs >> 2;
        runs &= runs >> 4;
        runs &= runs >> 8;
        if (runBefore + leading > 15 || runs != 0) {
            return false;
        }
        runBefore = __builtin_clzll(~digits);  // not all digits: checked above
        digitBefore = digits >> 63;
        commaBefore = commas >> 63;
        leadingZeroBefore = leadingZeros >> 63;
        p += n;
    }
    return true;
}

// Whether `id` is on a list that plainList() took.
bool textContains(const char* begin, const char* end, qint64 id)
{
    const char* const body = begin + 1;
    const char* const stop = end - 1;
    if (id < 0 || body == stop) {
        return false;
    }
    // ",<digits>,"
    char needle[24];
    char digits[20];
    size_t n = 0;
    for (quint64 rest = quint64(id); rest != 0 || n == 0; rest /= 10) {
        digits[n++] = char('0' + rest % 10);
    }
    needle[0] = ',';
    for (size_t i = 0; i < n; ++i) {
        needle[1 + i] = digits[n - 1 - i];
    }
    needle[n + 1] = ',';
    const size_t size = size_t(stop - body);
    if (size < n) {
        return false;
    }
    // The first and the last id have a bracket on one side.
    if (std::memcmp(body, needle + 1, n) == 0 && (size == n || body[n] == ',')) {
        return true;
    }
    if (size > n && std::memcmp(stop - n, needle + 1, n) == 0 &&
        stop[-1 - std::ptrdiff_t(n)] == ',') {
        return true;
    }
    return ::memmem(body, size, needle, n + 2) != nullptr;
}

// Whether a stored list value (tag byte and payload) can answer reads from its text.
bool answersAsText(const char* data, size_t size)
{
    if (size < kTextFrom || (data[0] != 'b' && data[0] != 's')) {
        return false;
    }
    prefault(data, size);
    return plainList(data + 1, data + size);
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

// The list in force, read in the transaction: the set in `set`, or, unless `asSet`, when
// the list is large and in the library's plain form, its stored text (`set` null,
// `textKey` its key and `text` the value).
struct InForce
{
    QSharedPointer<const KTargetedIds::List> set;
    QByteArray textKey;
    MDB_val text{0, nullptr};
};

// Reads the stored list under `key` into `out`; false when it is no list.
bool take(const QByteArray& key, const MDB_val& value, bool asSet, KTargetedIds::Source source,
          const QString& filterKey, InForce& out)
{
    const char* data = static_cast<const char*>(value.mv_data);
    if (!asSet && answersAsText(data, value.mv_size)) {
        out.set.reset();
        out.textKey = key;
        out.text = value;
        return true;
    }
    auto list = QSharedPointer<KTargetedIds::List>::create();
    if (!parseStored(data, value.mv_size, *list)) {
        return false;
    }
    list->source = source;
    list->filterKey = filterKey;
    out.set = list;
    return true;
}

int build(MDB_txn* txn, MDB_dbi dbi, const QString& filterKey, bool asSet, InForce& out)
{
    out = InForce();
    out.set = QSharedPointer<KTargetedIds::List>::create();
    const QByteArray ownKey = (kIdsPrefix + filterKey).toUtf8();
    MDB_val v;
    int rc = get(txn, dbi, ownKey.constData(), size_t(ownKey.size()), v);
    if (rc != 0 && rc != MDB_NOTFOUND) {
        return rc;
    }
    if (rc == 0 && take(ownKey, v, asSet, KTargetedIds::Source::CurrentFilters, filterKey, out)) {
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
    if (!take(bestIdsKey, v, asSet, KTargetedIds::Source::LastStored, bestKey, out)) {
        out = InForce();
        out.set = QSharedPointer<KTargetedIds::List>::create();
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
        if (it != c.entries.constEnd() && it->list && it->filterKey == entry.filterKey &&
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

KTargetedIds::Remembered KTargetedIds::remembered(qint64 projectId)
{
    Cache& c = cache();
    std::lock_guard<std::mutex> locker(c.mutex);
    const auto it = c.entries.constFind(projectId);
    if (it == c.entries.constEnd()) {
        return Remembered::Nothing;
    }
    return it->list ? Remembered::Set : Remembered::Text;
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
        const auto it = c.entries.find(projectId);
        if (it != c.entries.end()) {
            m_filterKey = it->filterKey;
            m_expiryKey = it->expiryKey;
            m_known = true;
            m_list = it->list;
            m_textKey = it->textKey;
            m_textSize = it->textSize;
            m_expiry = it->expiry;
            m_version = it->version;
            // A text answers a few reads; the one after them parses the set.
            if (!m_list && it->textReadsLeft > 0) {
                --it->textReadsLeft;
                m_textReusable = true;
            }
            return;
        }
    }
    // Asked before the transaction: the filter manager takes the runtime's locks. The
    // generation was taken first, so a filter change meanwhile keeps this list from
    // being remembered.
    m_filterKey = currentFilterKey(projectId);
    m_expiryKey = (kExpiryPrefix + m_filterKey).toUtf8();
}

// Makes the list in force in the transaction known: m_list, or (unless `asSet`) its
// stored text in m_text.
int KTargetedIds::Check::resolve(MDB_txn* txn, MDB_dbi ids, bool idsExist, bool asSet)
{
    QByteArray expiry;
    QByteArray version;
    if (idsExist) {
        MDB_val v;
        int rc = get(txn, ids, m_expiryKey.constData(), size_t(m_expiryKey.size()), v);
        if (rc != 0 && rc != MDB_NOTFOUND) {
            return rc;
        }
        const bool hasExpiry = rc == 0;
        MDB_val w;
        rc = get(txn, ids, kVersionKeyBytes, sizeof(kVersionKeyBytes) - 1, w);
        if (rc != 0 && rc != MDB_NOTFOUND) {
            return rc;
        }
        const bool hasVersion = rc == 0;
        const bool same =
            m_known && !m_rebuilt &&
            (hasExpiry ? size_t(m_expiry.size()) == v.mv_size &&
                             std::memcmp(m_expiry.constData(), v.mv_data, v.mv_size) == 0
                       : m_expiry.isEmpty()) &&
            (hasVersion ? size_t(m_version.size()) == w.mv_size &&
                              std::memcmp(m_version.constData(), w.mv_data, w.mv_size) == 0
                        : m_version.isEmpty());
        if (same && m_list) {
            return 0;
        }
        if (same && m_textReusable && !asSet) {
            // The text the stamps name, checked in the form it was taken in; any other
            // value (not expected without new stamps) is read afresh below.
            rc = get(txn, ids, m_textKey.constData(), size_t(m_textKey.size()), m_text);
            if (rc != 0 && rc != MDB_NOTFOUND) {
                return rc;
            }
            if (rc == 0 && m_text.mv_size == m_textSize) {
                return 0;
            }
        }
        if (hasExpiry) {
            expiry = QByteArray(static_cast<const char*>(v.mv_data), int(v.mv_size));
        }
        if (hasVersion) {
            version = QByteArray(static_cast<const char*>(w.mv_data), int(w.mv_size));
        }
    } else if (m_known && !m_rebuilt && m_list && m_expiry.isEmpty() && m_version.isEmpty()) {
        return 0;
    }
    InForce found;
    found.set = emptyList();
    if (idsExist) {
        // A list read again (not a new one) whose text has answered its reads: the set.
        const bool changed = expiry != m_expiry || version != m_version || !m_known;
        const int rc = build(txn, ids, m_filterKey, asSet || !changed, found);
        if (rc != 0) {
            return rc;
        }
    }
    m_known = true;
    m_list = found.set;
    m_textKey = found.textKey;
    m_text = found.text;
    m_textSize = found.text.mv_size;
    m_expiry = expiry;
    m_version = version;
    m_rebuilt = true;
    return 0;
}

int KTargetedIds::Check::contains(MDB_txn* txn, MDB_dbi ids, bool idsExist, qint64 id, bool& on)
{
    on = false;
    const int rc = resolve(txn, ids, idsExist, false);
    if (rc != 0) {
        return rc;
    }
    if (m_list) {
        on = m_list->contains(id);
    } else {
        const char* data = static_cast<const char*>(m_text.mv_data);
        on = textContains(data + 1, data + m_text.mv_size, id);
    }
    return 0;
}

const KTargetedIds::List* KTargetedIds::Check::inTransaction(MDB_txn* txn, MDB_dbi ids,
                                                             bool idsExist, int& rc)
{
    rc = resolve(txn, ids, idsExist, true);
    return rc == 0 ? m_list.data() : nullptr;
}

void KTargetedIds::Check::finish()
{
    if (!m_rebuilt || !m_known) {
        return;
    }
    Cache& c = cache();
    std::lock_guard<std::mutex> locker(c.mutex);
    if (m_generation == c.generation) {
        Entry entry{m_filterKey, m_expiryKey, m_expiry, m_version, m_list, {}, 0, 0};
        if (!m_list) {
            entry.textKey = m_textKey;
            entry.textSize = m_textSize;
            entry.textReadsLeft = kTextReads - 1;
        }
        c.entries.insert(m_projectId, entry);
    }
}

}  // namespace khost
