// The stored value encoding of the configuration-center store (one tag byte followed by
// the payload; texts stay plain UTF-8 so that `mdb_dump -p` output is readable):
//   's' text       UTF-8 of the QString
//   'b' bytes      the QByteArray unchanged
//   'l' text list  per item: decimal UTF-8 byte length, ':', the UTF-8 bytes ("2:ab1:c")
//   'i' integer    signed 64-bit, decimal ASCII
//   'u' unsigned   unsigned 64-bit above the signed range, decimal ASCII
//   'B' bool       "1" or "0"
//   'd' double     decimal ASCII, shortest text that reads back to the same double
//   'n' null       no payload; an invalid variant written as a value reads back as null
// A value that does not decode (unknown tag, bad payload) reads as a null variant, the
// same as an absent key. Variants of other types are stored as text when they convert
// to text; a value that converts to none of these cannot be stored.
//
// Pure functions over bytes, free of LMDB and of the store's state, so that tools and the
// fuzz target use them alone. Any thread.
#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <cstddef>
#include <string>

namespace khost {

class KccValueCodec
{
public:
    // Answers false (and an empty `out`) for a variant it cannot store.
    static bool encode(const QVariant& value, QByteArray& out);
    static QVariant decode(const char* data, size_t size);

    // The same encoding appended to a buffer, as the store's writer fills one buffer per
    // request. Answers false for a variant it cannot store (the buffer may hold the tag).
    static bool encodeInto(const QVariant& value, std::string& out);
    // UTF-8 of a text appended to the buffer.
    static void appendUtf8(std::string& out, const QString& text);
};

}  // namespace khost
