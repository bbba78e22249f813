/*
 * Looks up and stores item keys with linear probing: a slot holds a position in the entry array,
 * and the entry refers to its key and id in the text arena. Lookups and inserts probe through
 * slotOf(), which stops at a match or an empty slot, so the table must exist and have a free slot
 * before it is called. find() answers for an empty table itself, and insert() grows the table
 * first. Removal only marks an entry, and m_size counts the unmarked ones.
 */
#include "kkeyindex.h"

#include <QHash>

namespace {

const size_t kMinSlots = 16;

}  // namespace

size_t KKeyIndex::slotOf(QStringView key, uint hash) const
{
    // The mask stands in for a modulo: with 16 slots, hash 35 starts at slot 3, and slot 15 wraps
    // round to slot 0.
    const size_t mask = m_slots.size() - 1;
    size_t slot = hash & mask;
    for (;;) {
        const int position = m_slots[slot];
        if (position < 0) {
            return slot;
        }
        const Entry& entry = m_entries[position];
        if (entry.hash == hash && m_texts.view(entry.key) == key) {
            return slot;
        }
        slot = (slot + 1) & mask;
    }
}

// Removed entries are placed again too, so that a later insert() of their key finds and revives
// them instead of adding a duplicate.
void KKeyIndex::rehash(size_t slotCount)
{
    m_slots.assign(slotCount, -1);
    const size_t mask = slotCount - 1;
    for (size_t i = 0; i < m_entries.size(); ++i) {
        size_t slot = m_entries[i].hash & mask;
        while (m_slots[slot] >= 0) {
            slot = (slot + 1) & mask;
        }
        m_slots[slot] = int(i);
    }
}

void KKeyIndex::reserve(int count)
{
    m_entries.reserve(count);
    size_t wanted = kMinSlots;
    while (wanted < 2 * size_t(count)) {
        wanted *= 2;
    }
    if (wanted > m_slots.size()) {
        rehash(wanted);
    }
}

int KKeyIndex::find(QStringView key) const
{
    if (m_slots.empty()) {
        return -1;
    }
    const int position = m_slots[slotOf(key, qHash(key))];
    return position >= 0 && !m_entries[position].removed ? position : -1;
}

bool KKeyIndex::insert(QStringView key, QStringView id, QString* previousId)
{
    // Removed entries count here because they still hold slots. With 16 slots the eighth entry
    // fits (2 * 8 = 16) and the ninth doubles the table.
    if (2 * size_t(m_entries.size() + 1) > m_slots.size()) {
        rehash(m_slots.empty() ? kMinSlots : 2 * m_slots.size());
    }
    const uint hash = qHash(key);
    const size_t slot = slotOf(key, hash);
    const int position = m_slots[slot];
    if (position < 0) {
        m_slots[slot] = int(m_entries.size());
        Entry entry;
        entry.key = m_texts.add(key);
        entry.id = m_texts.add(id);
        entry.hash = hash;
        m_entries.push_back(entry);
        ++m_size;
        return false;
    }
    Entry& entry = m_entries[position];
    const bool known = !entry.removed;
    if (known && previousId) {
        *previousId = m_texts.text(entry.id);
    }
    // A revived key keeps its old place in the iteration order and is reported as new.
    if (!known) {
        entry.removed = false;
        ++m_size;
    }
    entry.id = m_texts.add(id);
    return known;
}

void KKeyIndex::remove(QStringView key)
{
    const int position = find(key);
    if (position >= 0) {
        m_entries[position].removed = true;
        --m_size;
    }
}

QString KKeyIndex::value(QStringView key) const
{
    const int position = find(key);
    return position >= 0 ? m_texts.text(m_entries[position].id) : QString();
}

qint64 KKeyIndex::utf8Estimate() const
{
    qint64 bytes = 0;
    for (const Entry& entry : m_entries) {
        if (!entry.removed) {
            bytes += entry.key.length + entry.id.length;
        }
    }
    return bytes;
}

QVariantHash KKeyIndex::toHash() const
{
    QVariantHash hash;
    hash.reserve(m_size);
    forEach([&hash](const QString& key, const QString& id) { hash.insert(key, id); });
    return hash;
}
