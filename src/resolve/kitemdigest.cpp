#include "kitemdigest.h"

#include <cstring>

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

inline char hexDigit(uint nibble)
{
    return char(nibble < 10 ? '0' + nibble : 'a' + (nibble - 10));
}

inline void appendUnicodeEscape(char*& cursor, uint code)
{
    *cursor++ = '\\';
    *cursor++ = 'u';
    *cursor++ = hexDigit((code >> 12) & 0xf);
    *cursor++ = hexDigit((code >> 8) & 0xf);
    *cursor++ = hexDigit((code >> 4) & 0xf);
    *cursor++ = hexDigit(code & 0xf);
}

// Appends `text` as a quoted JSON string, escaped exactly as Qt's compact JSON writer
// does: the two-character escapes for " \ \b \f \n \r \t, \u00xx (lower-case hex) for the
// other control characters, \uxxxx for a lone surrogate, UTF-8 for everything else
// ('/' and DEL stay as they are). Checked against QJsonDocument::toJson in the tests.
void appendJsonString(QByteArray& out, const QString& text)
{
    const int length = text.size();
    const int start = out.size();
    // Worst case is six bytes per UTF-16 unit (\uxxxx), plus the quotes.
    out.resize(start + 6 * length + 2);
    char* const begin = out.data() + start;
    char* cursor = begin;
    const ushort* src = reinterpret_cast<const ushort*>(text.constData());
    *cursor++ = '"';
    for (int i = 0; i < length; ++i) {
        const uint u = src[i];
        if (u < 0x80) {
            if (u >= 0x20 && u != '"' && u != '\\') {
                *cursor++ = char(u);
                continue;
            }
            *cursor++ = '\\';
            switch (u) {
                case '"':
                    *cursor++ = '"';
                    break;
                case '\\':
                    *cursor++ = '\\';
                    break;
                case '\b':
                    *cursor++ = 'b';
                    break;
                case '\f':
                    *cursor++ = 'f';
                    break;
                case '\n':
                    *cursor++ = 'n';
                    break;
                case '\r':
                    *cursor++ = 'r';
                    break;
                case '\t':
                    *cursor++ = 't';
                    break;
                default:
                    --cursor;
                    appendUnicodeEscape(cursor, u);
                    break;
            }
        } else if (u < 0x800) {
            *cursor++ = char(0xc0 | (u >> 6));
            *cursor++ = char(0x80 | (u & 0x3f));
        } else if (u >= 0xd800 && u <= 0xdfff) {
            if (u <= 0xdbff && i + 1 < length && src[i + 1] >= 0xdc00 && src[i + 1] <= 0xdfff) {
                const uint code = 0x10000 + ((u - 0xd800) << 10) + (src[i + 1] - 0xdc00);
                ++i;
                *cursor++ = char(0xf0 | (code >> 18));
                *cursor++ = char(0x80 | ((code >> 12) & 0x3f));
                *cursor++ = char(0x80 | ((code >> 6) & 0x3f));
                *cursor++ = char(0x80 | (code & 0x3f));
            } else {
                appendUnicodeEscape(cursor, u);
            }
        } else {
            *cursor++ = char(0xe0 | (u >> 12));
            *cursor++ = char(0x80 | ((u >> 6) & 0x3f));
            *cursor++ = char(0x80 | (u & 0x3f));
        }
    }
    *cursor++ = '"';
    out.resize(start + int(cursor - begin));
}

}  // namespace

QByteArray itemDigestInput(const QString& id, const QString& attrs, const QString& value)
{
    // The direct writer sizes its buffer for the worst case of six bytes per unit; texts
    // that large (far beyond any real item) go through Qt's own writer instead.
    const qint64 worstCase = 6 * (qint64(id.size()) + attrs.size() + value.size()) + 32;
    if (worstCase > (qint64(1) << 30)) {
        QJsonObject inner;
        inner.insert(QStringLiteral("attrs"), attrs);
        inner.insert(QStringLiteral("value"), value);
        QJsonObject outer;
        outer.insert(id, inner);
        return QJsonDocument(outer).toJson(QJsonDocument::Compact);
    }
    QByteArray json;
    json.reserve(int(worstCase));
    json.append('{');
    appendJsonString(json, id);
    json.append(":{\"attrs\":", 10);
    appendJsonString(json, attrs);
    json.append(",\"value\":", 9);
    appendJsonString(json, value);
    json.append("}}", 2);
    return json;
}

QString itemDigest(const QString& id, const QString& attrs, const QString& value)
{
    const QByteArray md5 =
        QCryptographicHash::hash(itemDigestInput(id, attrs, value), QCryptographicHash::Md5);
    // Hex characters 8..23 are the hex form of bytes 4..11.
    QString digest(16, Qt::Uninitialized);
    QChar* out = digest.data();
    for (int i = 4; i < 12; ++i) {
        const uint byte = uchar(md5.at(i));
        *out++ = QLatin1Char(hexDigit(byte >> 4));
        *out++ = QLatin1Char(hexDigit(byte & 0xf));
    }
    return digest;
}

bool digestsEqual(const QString& a, const QString& b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

qint64 utf8ByteLength(const QString& text)
{
    const int length = text.size();
    const ushort* src = reinterpret_cast<const ushort*>(text.constData());
    qint64 bytes = 0;
    for (int i = 0; i < length; ++i) {
        // Runs of ASCII, the bulk of config texts, four characters at a time.
        while (i + 4 <= length) {
            quint64 block;
            std::memcpy(&block, src + i, sizeof block);
            if (block & Q_UINT64_C(0xff80ff80ff80ff80)) {
                break;
            }
            bytes += 4;
            i += 4;
        }
        if (i == length) {
            break;
        }
        const uint u = src[i];
        if (u < 0x80) {
            bytes += 1;
        } else if (u < 0x800) {
            bytes += 2;
        } else if (u >= 0xd800 && u <= 0xdfff) {
            if (u <= 0xdbff && i + 1 < length && src[i + 1] >= 0xdc00 && src[i + 1] <= 0xdfff) {
                bytes += 4;
                ++i;
            } else {
                bytes += 1;  // QString::toUtf8 writes '?' for a lone surrogate
            }
        } else {
            bytes += 3;
        }
    }
    return bytes;
}
