#include "json/kjsonqtorder.h"

#include "json/kjsonutf8.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstring>

namespace {

using Member = KJsonIndex::Member;

const char* sliceData(const KJsonIndex& index, const KJsonIndex::Slice& slice)
{
    return index.text().constData() + slice.offset;
}

// Next code point of a UTF-16 text as Qt's string iterator reads it: a lone surrogate
// reads as U+FFFD.
uint nextCodePoint(const QString& text, int& i)
{
    const ushort u = text.at(i++).unicode();
    if (QChar::isHighSurrogate(u) && i < text.size() &&
        QChar::isLowSurrogate(text.at(i).unicode())) {
        return QChar::surrogateToUcs4(u, text.at(i++).unicode());
    }
    if (QChar::isSurrogate(u)) {
        return QChar::ReplacementCharacter;
    }
    return u;
}

// Qt's comparison of a key kept as UTF-8 with one kept as UTF-16: by code points.
int compareUtf8WithUtf16(const char* utf8, int length, const QString& utf16)
{
    const uchar* p = reinterpret_cast<const uchar*>(utf8);
    const uchar* const end = p + length;
    int i = 0;
    while (p < end && i < utf16.size()) {
        uint a = *p;
        if (a < 0x80) {
            ++p;
        } else {
            const int n = kjsonUtf8Sequence(p, end, &a);
            p += n > 0 ? n : 1;  // never: the text was checked
        }
        const uint b = nextCodePoint(utf16, i);
        if (a != b) {
            return int(a) - int(b);
        }
    }
    return int(end > p) - int(i < utf16.size());
}

}  // namespace

int KJsonQtOrder::compareKeys(const KJsonIndex& index, int a, int b)
{
    // Qt keeps a key without a backslash as UTF-8 and compares two such byte-wise (code
    // point order); a key with one as UTF-16, two such compared by code units; a mixed
    // pair by code points.
    const KJsonIndex::Slice sliceA = index.stringSlice(a);
    const KJsonIndex::Slice sliceB = index.stringSlice(b);
    if (!sliceA.escaped && !sliceB.escaped) {
        const int common = std::min(sliceA.length, sliceB.length);
        const int order = common > 0 ? std::memcmp(sliceData(index, sliceA),
                                                   sliceData(index, sliceB), size_t(common))
                                     : 0;
        if (order != 0) {
            return order;
        }
        return sliceA.length - sliceB.length;
    }
    if (sliceA.escaped && sliceB.escaped) {
        return index.string(a).compare(index.string(b));
    }
    if (sliceA.escaped) {
        return -compareUtf8WithUtf16(sliceData(index, sliceB), sliceB.length, index.string(a));
    }
    return compareUtf8WithUtf16(sliceData(index, sliceA), sliceA.length, index.string(b));
}

QVector<Member> KJsonQtOrder::sorted(const KJsonIndex& index, int object,
                                     const QVector<Member>& inTextOrder)
{
    // Keys compare in one total order (code points) unless an escaped key holds a unit
    // from U+D800 up, or a key without escapes holds a NUL byte: Qt's mix of code-unit
    // and code-point comparisons (a lone surrogate read as U+FFFD against UTF-8), and its
    // comparison of two UTF-8 keys that stops at a NUL (strncmp), are not transitive, and
    // the order its sort leaves depends on the sort's steps. For such an object, Qt's own
    // parse of it gives the order and the member kept for a key (one that reads as that
    // key and value).
    if (hasIntransitiveKeys(index, inTextOrder)) {
        return fromQtParse(index, object, inTextOrder);
    }
    bool ascending = true;
    for (int i = 0; ascending && i + 1 < inTextOrder.size(); ++i) {
        ascending = compareKeys(index, inTextOrder[i].key, inTextOrder[i + 1].key) < 0;
    }
    if (ascending) {
        return inTextOrder;  // already in order, no key repeated
    }
    QVector<Member> result = inTextOrder;
    std::stable_sort(result.begin(), result.end(), [&index](const Member& x, const Member& y) {
        return compareKeys(index, x.key, y.key) < 0;
    });
    // A repeated key: which of its members QJsonObject keeps depends on the steps of Qt's
    // sort (the last one for a small object, not always for one of more than about
    // fifteen members), so Qt's own parse of the object says.
    for (int i = 0; i + 1 < result.size(); ++i) {
        if (compareKeys(index, result[i].key, result[i + 1].key) == 0) {
            return fromQtParse(index, object, inTextOrder);
        }
    }
    return result;
}

QVector<Member> KJsonQtOrder::fromQtParse(const KJsonIndex& index, int object,
                                          const QVector<Member>& inTextOrder)
{
    const QJsonObject parsed = QJsonDocument::fromJson(index.rawValue(object)).object();
    QVector<Member> result;
    result.reserve(parsed.size());
    for (auto it = parsed.constBegin(); it != parsed.constEnd(); ++it) {
        const QString key = it.key();
        QVector<Member> candidates;
        for (const Member& member : inTextOrder) {
            if (index.string(member.key) == key) {
                candidates.append(member);
            }
        }
        if (candidates.size() == 1) {
            result.append(candidates.first());
            continue;
        }
        // Told apart by value, each read by Qt's parser as the object's was.
        const int kept = memberReadAs(index, candidates, it.value());
        if (kept >= 0) {
            result.append(candidates[kept]);
        }
    }
    return result;
}

int KJsonQtOrder::lookUp(const KJsonIndex& index, int object, QLatin1String key,
                         const QVector<Member>& named)
{
    // QJsonObject::value() looks the name up by a binary search over the order its sort
    // left, which may keep two members of one name or miss a present one. Qt's own lookup
    // on its parse of the object says.
    const QJsonValue value =
        QJsonDocument::fromJson(index.rawValue(object)).object().value(QString(key));
    if (value.isUndefined()) {
        return -1;
    }
    const int kept = memberReadAs(index, named, value);
    return kept >= 0 ? named[kept].value : -1;
}

bool KJsonQtOrder::keyIsIntransitive(const KJsonIndex& index, int key)
{
    const KJsonIndex::Slice slice = index.stringSlice(key);
    if (!slice.escaped) {
        return std::memchr(sliceData(index, slice), 0, size_t(slice.length)) != nullptr;
    }
    const QString text = index.string(key);
    for (const QChar c : text) {
        if (c.unicode() >= 0xd800) {
            return true;
        }
    }
    return false;
}

bool KJsonQtOrder::hasIntransitiveKeys(const KJsonIndex& index, const QVector<Member>& members)
{
    for (const Member& member : members) {
        if (keyIsIntransitive(index, member.key)) {
            return true;
        }
    }
    return false;
}

int KJsonQtOrder::memberReadAs(const KJsonIndex& index, const QVector<Member>& candidates,
                               const QJsonValue& value)
{
    for (int i = candidates.size() - 1; i >= 0; --i) {
        const QJsonArray alone =
            QJsonDocument::fromJson('[' + index.rawValue(candidates[i].value) + ']').array();
        if (alone.size() == 1 && alone.at(0) == value) {
            return i;
        }
    }
    return -1;
}
