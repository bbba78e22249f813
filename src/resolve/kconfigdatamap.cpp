/*
 * Keeps one record per item id and reads field texts back from one of two places: the text arena
 * or a slice of the document text. Two setters fill a record, and its bit masks tell the readers
 * where a field stands and whether it needs unescaping. Because slices are bare offsets, the
 * document text must be set before the fields are read and must stay the same text. Access by id
 * goes through an index that is built on first use and then kept up to date by appends.
 */
#include "kconfigdatamap.h"

QLatin1String KConfigDataMap::suffix(Field field)
{
    switch (field) {
        case Attrs:
            return QLatin1String("attrs");
        case Value:
            return QLatin1String("value");
        case Md5:
            break;
    }
    return QLatin1String("md5");
}

int KConfigDataMap::appendItem(QStringView id)
{
    Item item;
    item.id = m_texts.add(id);
    const int position = m_items.size();
    // Before the index exists nothing is recorded here, since positionOf() later builds it from
    // all items. Once it exists, a skipped insert would make the new id look absent.
    if (m_indexed) {
        m_positions.insert(id.toString(), position);
    }
    m_items.append(item);
    return position;
}

void KConfigDataMap::setField(int position, Field field, QStringView text)
{
    Item& item = m_items[position];
    const quint8 bit = quint8(1u << field);
    // The count grows only when a field is first set, so overwriting one keeps entryCount() equal
    // to the pairs that are walked.
    if (!(item.present & bit)) {
        ++m_fieldCount;
        item.present |= bit;
    }
    // Without clearing this bit, a field first taken from the document would have its new arena
    // reference read as a document offset.
    item.fromDocument &= quint8(~bit);
    item.fields[field] = m_texts.add(text);
}

void KConfigDataMap::setDocumentField(int position, Field field, const KJsonIndex::Slice& slice)
{
    Item& item = m_items[position];
    const quint8 bit = quint8(1u << field);
    if (!(item.present & bit)) {
        ++m_fieldCount;
        item.present |= bit;
    }
    item.fromDocument |= bit;
    if (slice.escaped) {
        item.escaped |= bit;
    } else {
        item.escaped &= quint8(~bit);
    }
    KTextArena::Ref& ref = item.fields[field];
    // The offset counts from the start of m_document, so no arena chunk applies; the fromDocument
    // bit is what readers test.
    ref.chunk = -1;
    ref.offset = slice.offset;
    ref.length = slice.length;
}

QString KConfigDataMap::fieldText(const Item& item, Field field) const
{
    const quint8 bit = quint8(1u << field);
    if (item.fromDocument & bit) {
        const KTextArena::Ref& ref = item.fields[field];
        return KJsonIndex::decodeText(m_document.constData() + ref.offset, ref.length,
                                      (item.escaped & bit) != 0);
    }
    return m_texts.text(item.fields[field]);
}

int KConfigDataMap::itemKeyPrefix(const Item& item, QByteArray& key) const
{
    key = m_texts.view(item.id).toUtf8();
    key.append('/');
    return key.size();
}

namespace {

bool isAscii(const char* p, int size)
{
    uchar all = 0;
    for (int i = 0; i < size; ++i)  // branch-free, so that the compiler vectorises it
        all |= uchar(p[i]);
    // A byte outside ASCII has its top bit set, which survives the OR; an empty slice gives 0 and
    // passes.
    return all < 0x80;
}

}  // namespace

// Only an ASCII slice is passed as it stands: any other is decoded and encoded again,
// exactly as the store encodes the text fieldText() reads.
const char* KConfigDataMap::fieldUtf8(const Item& item, Field field, QByteArray& scratch,
                                      int& size) const
{
    const quint8 bit = quint8(1u << field);
    if ((item.fromDocument & bit) && !(item.escaped & bit)) {
        const KTextArena::Ref& ref = item.fields[field];
        const char* p = m_document.constData() + ref.offset;
        if (isAscii(p, ref.length)) {
            size = ref.length;
            return p;
        }
    }
    // The returned pointer points into `scratch`, so it holds only until the caller reuses that
    // buffer for the next field.
    scratch = fieldText(item, field).toUtf8();
    size = scratch.size();
    return scratch.constData();
}

qint64 KConfigDataMap::itemUtf8Estimate() const
{
    qint64 bytes = 0;
    for (const Item& item : m_items) {
        if (item.present == 0) {
            continue;
        }
        for (int field = 0; field < kFieldCount; ++field) {
            if (item.present & (1u << field)) {
                // Id "ab" with a 10-character attrs text gives 2 + 1 + 5 + 10 = 18.
                bytes +=
                    item.id.length + 1 + suffix(Field(field)).size() + item.fields[field].length;
            }
        }
    }
    return bytes;
}

int KConfigDataMap::positionOf(const QString& id)
{
    if (!m_indexed) {
        m_positions.reserve(m_items.size());
        for (int i = 0; i < m_items.size(); ++i) {
            m_positions.insert(m_texts.text(m_items[i].id), i);
        }
        m_indexed = true;
    }
    return m_positions.value(id, -1);
}

bool KConfigDataMap::hasItem(const QString& id)
{
    const int position = positionOf(id);
    // An item appended without a field set so far has a position but does not count as held.
    return position >= 0 && m_items[position].present != 0;
}

void KConfigDataMap::setItemField(const QString& id, Field field, QStringView text)
{
    int position = positionOf(id);
    if (position < 0) {
        position = appendItem(id);
    }
    setField(position, field, text);
}

void KConfigDataMap::insert(const QString& key, const QVariant& value)
{
    m_entries.insert(key, value);
}

void KConfigDataMap::insertAll(const QVariantHash& hash)
{
    m_entries.reserve(m_entries.size() + hash.size());
    for (auto it = hash.cbegin(); it != hash.cend(); ++it) {
        m_entries.insert(it.key(), it.value());
    }
}

QVariantHash KConfigDataMap::toHash() const
{
    QVariantHash hash;
    hash.reserve(entryCount());
    forEach([&hash](const QString& key, const QVariant& value) { hash.insert(key, value); });
    return hash;
}
