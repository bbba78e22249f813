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
    item.fromSource &= quint8(~bit);
    item.fields[field] = m_texts.add(text);
}

void KConfigDataMap::setFieldsFrom(int position, const QJsonObject& object, quint8 fields)
{
    Item& item = m_items[position];
    if (item.fromSource != 0 && item.source != object) {
        // One source object per record: fields of a second one are copied now.
        for (int field = 0; field < kFieldCount; ++field) {
            if (fields & (1u << field)) {
                setField(position, Field(field), object.value(suffix(Field(field))).toString());
            }
        }
        return;
    }
    fields &= quint8((1u << kFieldCount) - 1);
    m_fieldCount += __builtin_popcount(fields & ~item.present);
    item.present |= fields;
    item.fromSource |= fields;
    item.source = object;
}

QString KConfigDataMap::fieldText(const Item& item, Field field) const
{
    if (item.fromSource & (1u << field)) {
        return item.source.value(suffix(field)).toString();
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
