// The key index of a resolve result: item key -> item id, what the project's key index
// store receives. Keys are unique; insert() replaces the id of a known key and says so,
// which is how a full resolve finds repeated keys. Entries live in one array in
// insertion order, their texts in a text arena, with an open-addressing table of
// positions beside it, so that an index of a whole document costs no allocation per key
// to build or to free.
#pragma once

#include "resolve/ktextarena.h"

#include <QString>
#include <QVariantHash>
#include <QVector>

#include <vector>

class KKeyIndex
{
public:
    // Sets key -> id. Returns true when the key was already indexed; its former id is
    // then stored in *previousId when given.
    bool insert(QStringView key, QStringView id, QString* previousId = nullptr);
    void remove(QStringView key);
    bool contains(QStringView key) const { return find(key) >= 0; }
    // The id of `key`, or a null string.
    QString value(QStringView key) const;

    int size() const { return m_size; }
    bool isEmpty() const { return m_size == 0; }
    void reserve(int count);

    // Calls f(const QString& key, const QString& id) for every entry, in insertion order.
    template <typename F>
    void forEach(F&& f) const
    {
        for (const Entry& entry : m_entries) {
            if (!entry.removed) {
                f(m_texts.text(entry.key), m_texts.text(entry.id));
            }
        }
    }

    // forEach with the UTF-8 of each key and id:
    // f(const char* key, int keySize, const char* id, int idSize), valid for the call.
    template <typename F>
    void forEachUtf8(F&& f) const
    {
        QByteArray key;
        QByteArray id;
        for (const Entry& entry : m_entries) {
            if (!entry.removed) {
                key = m_texts.view(entry.key).toUtf8();
                id = m_texts.view(entry.id).toUtf8();
                f(key.constData(), key.size(), id.constData(), id.size());
            }
        }
    }
    // About the UTF-8 bytes of all keys and ids (exact for ASCII), to reserve room.
    qint64 utf8Estimate() const;

    QVariantHash toHash() const;

private:
    struct Entry
    {
        KTextArena::Ref key;
        KTextArena::Ref id;
        uint hash = 0;
        bool removed = false;
    };

    int find(QStringView key) const;
    // Slot of `key`: the one holding it, or the empty one where it would go.
    size_t slotOf(QStringView key, uint hash) const;
    void rehash(size_t slotCount);

    KTextArena m_texts;
    std::vector<Entry> m_entries;
    // Positions into m_entries, -1 for an empty slot; a power of two in size, at most
    // half full. A removed entry keeps its slot, so probe chains stay intact.
    std::vector<int> m_slots;
    int m_size = 0;
};
