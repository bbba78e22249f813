// Text puts of one store write in a single buffer: what a list of
// WriteOp{key, QString value, Put} says, for requests of very many entries (a whole
// configuration). Each entry is the key's and the value's UTF-8, one after the other,
// so a request of hundreds of thousands of texts is one allocation instead of a heap
// operation, a key and a value string each, and UTF-8 instead of UTF-16.
//
// A store stores each entry exactly as the put of the text value would be stored.
// Within a StoreWrite the text puts come first, in the order appended, then its ops.
// Only stores whose service says acceptsTextPuts() read them; a caller writing to any
// other store sends the ops form instead.
#pragma once

#include <hostapi/khostexport.h>

#include <QByteArray>
#include <QString>
#include <QStringView>

namespace runlib {
namespace kcc {

/// \brief The text puts of one store write in a single UTF-8 buffer.
///
/// \code
/// runlib::kcc::TextPuts puts;
/// puts.append(u"greeting", u"hello");
/// qint64 offset = 0;
/// runlib::kcc::TextPuts::Entry entry;
/// while (puts.next(offset, entry))
///     qInfo() << QByteArray(entry.key, entry.keySize) << QByteArray(entry.value, entry.valueSize);
/// \endcode
class KHOST_EXPORT TextPuts
{
public:
    /// \brief One entry as a store reads it; the pointers stay valid while the TextPuts
    /// lives unchanged.
    struct Entry
    {
        const char* key = nullptr;
        int keySize = 0;
        const char* value = nullptr;
        int valueSize = 0;
    };

    // Room for entries of this many UTF-8 bytes of keys and values in all.
    void reserve(qint64 entries, qint64 textBytes);
    // Appends key -> value; both are UTF-8 (the value as it is to be stored).
    void appendUtf8(const char* key, int keySize, const char* value, int valueSize);
    void append(QStringView key, QStringView value);

    int count() const { return m_count; }
    bool isEmpty() const { return m_count == 0; }
    qint64 bytes() const { return m_bytes.size(); }

    // Walks the entries: `offset` starts at 0; answers false after the last entry.
    bool next(qint64& offset, Entry& entry) const;

    // Bytes of framing per entry (the two sizes), for estimates.
    static constexpr int kEntryOverhead = 8;

private:
    QByteArray m_bytes;
    int m_count = 0;
};

}  // namespace kcc
}  // namespace runlib
