/*
 * Turns variants into tagged byte strings and back. Encoding picks the tag from the variant's
 * exact type and appends the payload to a std::string; encode() is a wrapper that copies that
 * buffer into a QByteArray. Decoding switches on the first byte, parses the rest strictly and
 * gives a null variant for whatever does not fit. The integer and float types are widened on the
 * way in, so a value may come back in a wider type than it had. No state is shared between calls.
 */
#include "kccvaluecodec.h"

#include <QLocale>
#include <QStringList>

#include <cstring>
#include <limits>

namespace khost {

namespace {

// QString::fromUtf8 drops a byte order mark that leads the text; a stored text is given
// back as it was stored, marks included.
QString utf8Text(const char* p, int n)
{
    // Counts the leading marks. For seven bytes made of two marks and "a" the loop sees 7, 4 and
    // then 1 byte left, stops with marks at 2, and the result is two U+FEFF followed by "a".
    int marks = 0;
    while (n - 3 * marks >= 3 && std::memcmp(p + 3 * marks, "\xef\xbb\xbf", 3) == 0)
        ++marks;
    if (marks == 0)
        return QString::fromUtf8(p, n);
    return QString(marks, QChar(0xfeff)) + QString::fromUtf8(p + 3 * marks, n - 3 * marks);
}

// Reads items until the payload is used up. "2:ab1:c" gives length 2, takes "ab" and moves to
// index 4, then length 1, takes "c" and ends at 7. An empty payload is an empty list. On false
// `out` may already hold items, which decode() throws away.
bool parseList(const char* p, size_t n, QStringList& out)
{
    size_t i = 0;
    while (i < n) {
        size_t len = 0;
        size_t digits = 0;
        while (i < n && p[i] >= '0' && p[i] <= '9') {
            // With len at most (max - 9) / 10, len * 10 plus a digit of up to 9 still fits in
            // size_t.
            if (len > (std::numeric_limits<size_t>::max() - 9) / 10)
                return false;
            len = len * 10 + static_cast<size_t>(p[i] - '0');
            ++i;
            ++digits;
        }
        if (digits == 0 || i >= n || p[i] != ':')
            return false;
        ++i;
        // The index is at most n here, so the subtraction cannot wrap, whereas i + len could for a
        // huge length.
        if (len > n - i)
            return false;
        // The cast to int is exact: len is at most n, and decode() refuses values larger than an
        // int can count.
        out.append(utf8Text(p + i, static_cast<int>(len)));
        i += len;
    }
    return true;
}

// Empty but non-null, so that a stored empty text is told apart from an absent key.
QString textOf(const char* p, size_t n)
{
    QString s = utf8Text(p, static_cast<int>(n));
    if (s.isNull())
        s = QLatin1String("");
    return s;
}

void appendBytes(std::string& out, const QByteArray& bytes)
{
    out.append(bytes.constData(), static_cast<size_t>(bytes.size()));
}

}  // namespace

// UTF-8 of a text appended to the buffer; ASCII (keys, numbers, JSON) is copied without
// an intermediate QByteArray.
void KccValueCodec::appendUtf8(std::string& out, const QString& text)
{
    // constData(), not utf16(): the latter may reallocate a raw-data text it shares.
    const ushort* src = reinterpret_cast<const ushort*>(text.constData());
    const size_t n = static_cast<size_t>(text.size());
    // The OR of all code units is below 0x80 only when each unit is. An empty text leaves it at 0
    // and takes the short path.
    ushort all = 0;
    for (size_t i = 0; i < n; ++i)  // branch-free, so that the compiler vectorises it
        all |= src[i];
    if (all < 0x80) {
        const size_t start = out.size();
        out.resize(start + n);
        // Taken after the resize, which may move the buffer.
        char* dst = &out[start];
        for (size_t i = 0; i < n; ++i)
            dst[i] = static_cast<char>(src[i]);
        return;
    }
    const QByteArray utf8 = text.toUtf8();
    out.append(utf8.constData(), static_cast<size_t>(utf8.size()));
}

// The cases that read constData() directly rely on userType() having matched that exact type.
// Nothing already in the buffer is changed, so several values can be laid one behind the other.
bool KccValueCodec::encodeInto(const QVariant& value, std::string& out)
{
    switch (value.userType()) {
        case QMetaType::UnknownType:
            out.push_back('n');
            return true;
        case QMetaType::QString:
            out.push_back('s');
            appendUtf8(out, *static_cast<const QString*>(value.constData()));
            return true;
        case QMetaType::QByteArray:
            out.push_back('b');
            appendBytes(out, *static_cast<const QByteArray*>(value.constData()));
            return true;
        case QMetaType::QStringList: {
            out.push_back('l');
            for (const QString& item : *static_cast<const QStringList*>(value.constData())) {
                // The length prefix counts UTF-8 bytes, not QChars, so the item has to be encoded
                // before its length can be written: "é" is one QChar but is stored as "2:é".
                std::string utf8;
                appendUtf8(utf8, item);
                appendBytes(out, QByteArray::number(static_cast<qulonglong>(utf8.size())));
                out.push_back(':');
                out.append(utf8);
            }
            return true;
        }
        case QMetaType::Bool:
            out.push_back('B');
            out.push_back(value.toBool() ? '1' : '0');
            return true;
        case QMetaType::Int:
        case QMetaType::Long:
        case QMetaType::LongLong:
        case QMetaType::Short:
        case QMetaType::Char:
        // Character types are stored by their number, so a char 'A' becomes "i65".
        case QMetaType::SChar:
            out.push_back('i');
            appendBytes(out, QByteArray::number(value.toLongLong()));
            return true;
        case QMetaType::UInt:
        case QMetaType::ULong:
        case QMetaType::ULongLong:
        case QMetaType::UShort:
        case QMetaType::UChar: {
            // A value that fits the signed range shares the 'i' form, so 5 and 5u give the same
            // bytes "i5". The first value to get 'u' is 9223372036854775808.
            const qulonglong u = value.toULongLong();
            if (u <= static_cast<qulonglong>(std::numeric_limits<qint64>::max())) {
                out.push_back('i');
                appendBytes(out, QByteArray::number(static_cast<qint64>(u)));
            } else {
                out.push_back('u');
                appendBytes(out, QByteArray::number(u));
            }
            return true;
        }
        case QMetaType::Double:
        case QMetaType::Float:
            // A float is widened first and the shortest text is that of the double: 0.1f is stored
            // as d0.10000000149011612.
            out.push_back('d');
            appendBytes(out,
                        QByteArray::number(value.toDouble(), 'g', QLocale::FloatingPointShortest));
            return true;
        default:
            break;
    }
    // The tag is pushed only after the type is known to convert, so a refusal here leaves the
    // buffer as it was.
    if (value.canConvert<QString>()) {
        out.push_back('s');
        appendUtf8(out, value.toString());
        return true;
    }
    return false;
}

bool KccValueCodec::encode(const QVariant& value, QByteArray& out)
{
    std::string buffer;
    const bool ok = encodeInto(value, buffer);
    // A successful encoding has at least its tag byte, so an empty result can only mean failure.
    out = ok ? QByteArray(buffer.data(), static_cast<int>(buffer.size())) : QByteArray();
    return ok;
}

QVariant KccValueCodec::decode(const char* data, size_t size)
{
    // Must come before data[0] is read. The upper limit covers the casts of lengths to int further
    // down.
    if (!data || size == 0 || size > static_cast<size_t>(std::numeric_limits<int>::max()))
        return QVariant();
    const char tag = data[0];
    const char* p = data + 1;
    const size_t n = size - 1;
    switch (tag) {
        case 'n':
            return QVariant();
        case 's':
            return QVariant(textOf(p, n));
        case 'b':
            return QVariant(n ? QByteArray(p, static_cast<int>(n)) : QByteArray(""));
        case 'l': {
            QStringList list;
            // One malformed item discards the whole list instead of giving back a shortened one.
            if (!parseList(p, n, list))
                return QVariant();
            return QVariant(list);
        }
        case 'B':
            // Exactly one byte is accepted, so "B" and "B10" both read as null.
            if (n == 1 && (p[0] == '0' || p[0] == '1'))
                return QVariant(p[0] == '1');
            return QVariant();
        case 'i': {
            bool ok = false;
            // The conversion fails for an empty payload, stray characters or a number out of
            // range. The result is a qlonglong whatever integer type was stored.
            const qlonglong v = QByteArray(p, static_cast<int>(n)).toLongLong(&ok);
            return ok ? QVariant(v) : QVariant();
        }
        case 'u': {
            bool ok = false;
            const qulonglong v = QByteArray(p, static_cast<int>(n)).toULongLong(&ok);
            return ok ? QVariant(v) : QVariant();
        }
        case 'd': {
            bool ok = false;
            const double v = QByteArray(p, static_cast<int>(n)).toDouble(&ok);
            return ok ? QVariant(v) : QVariant();
        }
        default:
            return QVariant();
    }
}

}  // namespace khost
