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
    if (!(item.present & bit)) {
        ++m_fieldCount;
        item.present |= bit;
    }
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
    ref.chunk = -1;
    ref.offset = slice.offset;
    ref.length = slice.length;
}

QString KConfigDataMap::fieldText(const Item& item, Field field) const
{
    const quint8 bit = quint8(1u << field);
    if (item.fromDocument & bit) {
        const KTextArena::Ref& ref = item.fields[field];
        return KJsonIndex::decodeString(m_document.constData() + ref.offset, ref.length,
                                        (item.escaped & bit) != 0);
    }
    return m_texts.text(item.fields[field]);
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
