// The data map of a resolve result: what the project's data store receives, keyed
// "<id>/attrs", "<id>/value" and "<id>/md5" for items, plus entries under any other key
// (the counters, translations, version records). Items are held as one record per id
// instead of three hashed entries: a full document yields hundreds of thousands of them,
// and a hash of separately allocated strings costs far more to build and, above all, to
// free than the walk over the document itself. A record's field texts are either copied
// into a text arena or, for a field taken unchanged from a document item, left where
// they stand in the document's text (which the map then keeps alive, shared) and decoded
// when the map is walked. The item keys, too, are formed while the map is walked
// (forEach), which is where the store needs them.
//
// Map semantics: a key has at most one value. Items are walked in insertion order, then
// the other entries; should an entry and an item field share a key, the entry is walked
// last and wins, in the store as in toHash().
#pragma once

#include "json/kjsonindex.h"
#include "resolve/ktextarena.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringBuilder>
#include <QVariant>
#include <QVariantHash>
#include <QVector>

class KConfigDataMap
{
public:
    enum Field : quint8
    {
        Attrs = 0,
        Value = 1,
        Md5 = 2
    };
    static constexpr int kFieldCount = 3;

    // Appends an item whose id is not in the map yet (ids of one document section are
    // unique; callers that cannot promise it use setItemField). Returns its position.
    int appendItem(QStringView id);
    // Sets a field of the item at `position`.
    void setField(int position, Field field, QStringView text);
    // The text of the document the fields of setDocumentField stand in (shared, kept until
    // the map is emptied).
    void setDocumentText(const QByteArray& text) { m_document = text; }
    // Sets a field of the item at `position` to a string of the document text, decoded
    // (KJsonIndex::decodeString) when the map is walked.
    void setDocumentField(int position, Field field, const KJsonIndex::Slice& slice);
    // Sets one field of the item `id`, adding the item when it is new.
    void setItemField(const QString& id, Field field, QStringView text);
    void reserveItems(int count) { m_items.reserve(count); }
    // Whether the map holds a field of the item `id`.
    bool hasItem(const QString& id);
    int itemCount() const { return m_items.size(); }

    // An entry under any other key (replacing an earlier entry of that key).
    void insert(const QString& key, const QVariant& value);
    // Merges the entries of `hash` in (its keys replace earlier entries of the same key).
    void insertAll(const QVariantHash& hash);

    bool isEmpty() const { return entryCount() == 0; }
    // Number of key/value pairs forEach visits.
    int entryCount() const { return m_fieldCount + m_entries.size(); }

    // Calls f(const QString& key, const QVariant& value) for every entry.
    template <typename F>
    void forEach(F&& f) const
    {
        for (const Item& item : m_items) {
            if (item.present == 0) {
                continue;
            }
            const QStringView id = m_texts.view(item.id);
            for (int field = 0; field < kFieldCount; ++field) {
                if (item.present & (1u << field)) {
                    f(QString(id % QLatin1Char('/') % suffix(Field(field))),
                      QVariant(fieldText(item, Field(field))));
                }
            }
        }
        for (auto it = m_entries.cbegin(); it != m_entries.cend(); ++it) {
            f(it.key(), it.value());
        }
    }

    // forEach that empties the map as it goes: the arena and the document text are let
    // go right after the last entry was visited, so that a map read into store
    // operations hands its memory back as soon as the operations are made.
    template <typename F>
    void takeEach(F&& f)
    {
        for (Item& item : m_items) {
            if (item.present != 0) {
                const QStringView id = m_texts.view(item.id);
                for (int field = 0; field < kFieldCount; ++field) {
                    if (item.present & (1u << field)) {
                        f(QString(id % QLatin1Char('/') % suffix(Field(field))),
                          QVariant(fieldText(item, Field(field))));
                    }
                }
            }
        }
        for (auto it = m_entries.cbegin(); it != m_entries.cend(); ++it) {
            f(it.key(), it.value());
        }
        *this = KConfigDataMap();
    }

    // takeEach for a store that takes UTF-8 text puts: every item field goes to
    // item(const char* key, int keySize, const char* value, int valueSize), as the UTF-8
    // of the key and text forEach gives (an ASCII field of the document is passed where
    // it stands, undecoded); the other entries go to entry(const QString&, const QVariant&),
    // after the items. The byte pointers are valid for the call only.
    template <typename FItem, typename FEntry>
    void takeEachUtf8(FItem&& item, FEntry&& entry)
    {
        QByteArray key;
        QByteArray scratch;
        for (const Item& it : m_items) {
            if (it.present == 0) {
                continue;
            }
            const int idSize = itemKeyPrefix(it, key);
            for (int field = 0; field < kFieldCount; ++field) {
                if (it.present & (1u << field)) {
                    const QLatin1String tail = suffix(Field(field));
                    key.resize(idSize);
                    key.append(tail.data(), tail.size());
                    int size = 0;
                    const char* value = fieldUtf8(it, Field(field), scratch, size);
                    item(key.constData(), key.size(), value, size);
                }
            }
        }
        for (auto it = m_entries.cbegin(); it != m_entries.cend(); ++it) {
            entry(it.key(), it.value());
        }
        *this = KConfigDataMap();
    }
    // Item fields takeEachUtf8 passes, and about the UTF-8 bytes of their keys and texts
    // (exact for ASCII texts), to reserve room for them.
    int itemFieldCount() const { return m_fieldCount; }
    qint64 itemUtf8Estimate() const;

    QVariantHash toHash() const;

    static QLatin1String suffix(Field field);

private:
    struct Item
    {
        KTextArena::Ref id;
        KTextArena::Ref fields[kFieldCount];
        quint8 present = 0;       // bit (1 << Field) per field that is set
        quint8 fromDocument = 0;  // the fields whose Ref is a slice of m_document
        quint8 escaped = 0;       // of those, the ones holding a JSON escape
    };

    int positionOf(const QString& id);
    QString fieldText(const Item& item, Field field) const;
    // "<id>/" in UTF-8 into `key`; answers its size.
    int itemKeyPrefix(const Item& item, QByteArray& key) const;
    // The UTF-8 of fieldText(): in the document when it is ASCII there, else in `scratch`.
    const char* fieldUtf8(const Item& item, Field field, QByteArray& scratch, int& size) const;

    KTextArena m_texts;
    QByteArray m_document;
    QVector<Item> m_items;
    QVariantHash m_entries;
    // Id -> position, built only once an item is addressed by id.
    QHash<QString, int> m_positions;
    bool m_indexed = false;
    int m_fieldCount = 0;
};
