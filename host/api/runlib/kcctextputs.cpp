/*
 * Packs key and value texts into one byte buffer and walks them back out. Each entry is a 4-byte
 * size and its bytes, first for the key and then for the value, so next() can only find an entry
 * from the end of the one before it.
 */
#include <runlib/kcctextputs.h>

#include <cstring>
#include <limits>

namespace runlib {
namespace kcc {

namespace {

void appendSize(QByteArray& out, int size)
{
    const quint32 n = static_cast<quint32>(size);
    out.append(reinterpret_cast<const char*>(&n), sizeof n);
}

bool readSize(const QByteArray& in, qint64& offset, int& size)
{
    quint32 n = 0;
    if (offset < 0 || in.size() - offset < static_cast<qint64>(sizeof n))
        return false;
    // Copied rather than dereferenced, because sizes follow texts of any length: after a 2-byte
    // key the value's size starts at byte 6.
    std::memcpy(&n, in.constData() + offset, sizeof n);
    offset += sizeof n;
    if (n > static_cast<quint32>(in.size() - offset))
        return false;
    size = static_cast<int>(n);
    return true;
}

}  // namespace

void TextPuts::reserve(qint64 entries, qint64 textBytes)
{
    const qint64 total = m_bytes.size() + entries * kEntryOverhead + textBytes;
    // An estimate outside the int range of QByteArray skips the reservation; appending then grows
    // the buffer as needed.
    if (total > 0 && total < std::numeric_limits<int>::max())
        m_bytes.reserve(static_cast<int>(total));
}

void TextPuts::appendUtf8(const char* key, int keySize, const char* value, int valueSize)
{
    appendSize(m_bytes, keySize);
    m_bytes.append(key, keySize);
    appendSize(m_bytes, valueSize);
    m_bytes.append(value, valueSize);
    ++m_count;
}

void TextPuts::append(QStringView key, QStringView value)
{
    const QByteArray k = key.toUtf8();
    const QByteArray v = value.toUtf8();
    appendUtf8(k.constData(), k.size(), v.constData(), v.size());
}

bool TextPuts::next(qint64& offset, Entry& entry) const
{
    qint64 at = offset;
    int keySize = 0;
    if (!readSize(m_bytes, at, keySize))
        return false;
    const char* key = m_bytes.constData() + at;
    at += keySize;
    int valueSize = 0;
    if (!readSize(m_bytes, at, valueSize))
        return false;
    entry.key = key;
    entry.keySize = keySize;
    entry.value = m_bytes.constData() + at;
    entry.valueSize = valueSize;
    // The caller's offset moves only past a complete entry: key "ab" with value "xyz" takes it
    // from 0 to 13.
    offset = at + valueSize;
    return true;
}

}  // namespace kcc
}  // namespace runlib
