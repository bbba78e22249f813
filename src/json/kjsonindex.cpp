#include "json/kjsonindex.h"

#include "json/kjsonqtorder.h"
#include "json/kjsonutf8.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QVarLengthArray>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Qt's parser refuses a 1025th nested container.
constexpr int kMaxDepth = 1024;

inline bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

inline bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The first position at or after `p` (before `end`) that is no space.
inline int skipSpaces(const char* t, int p, int end)
{
    while (p < end && isSpace(t[p])) {
        ++p;
    }
    return p;
}

// The first position at or after `p` (before `end`) that is no digit.
inline int skipDigits(const char* t, int p, int end)
{
    while (p < end && isDigit(t[p])) {
        ++p;
    }
    return p;
}

inline int hexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The string whose contents start at `p` (after the opening quote): sets `close` to its
// closing quote and `escaped` when it holds a backslash. False when Qt would refuse it.
bool scanString(const char* text, int p, int end, int& close, bool& escaped)
{
    const uchar* const bytes = reinterpret_cast<const uchar*>(text);
    escaped = false;
    while (true) {
        // ASCII runs first, the bulk of any configuration text.
        while (p < end && bytes[p] < 0x80 && bytes[p] != '"' && bytes[p] != '\\') {
            ++p;
        }
        if (p >= end) {
            return false;
        }
        const uchar c = bytes[p];
        if (c == '"') {
            break;
        }
        if (c == '\\') {
            escaped = true;
            if (++p >= end) {
                return false;
            }
            const uchar kind = bytes[p++];
            if (kind == 'u') {
                if (p > end - 4) {
                    return false;
                }
                for (int i = 0; i < 4; ++i) {
                    if (hexValue(text[p + i]) < 0) {
                        return false;
                    }
                }
                p += 4;
            }
            // Any other escaped byte stands for itself, as in Qt's parser (see decodeString
            // for a non-ASCII one); the bytes after it are read afresh.
            continue;
        }
        uint code;
        const int length = kjsonUtf8Sequence(bytes + p, bytes + end, &code);
        if (length == 0) {
            return false;
        }
        p += length;
    }
    // Qt refuses a closing quote that is the last byte of the text.
    if (p + 1 >= end) {
        return false;
    }
    close = p;
    return true;
}

// The number Qt's parser scans at `p`: its end in `stop`, and whether Qt accepts it.
bool scanNumber(const char* text, int p, int end, int& stop, bool& isInt)
{
    const int start = p;
    isInt = true;
    if (p < end && text[p] == '-') {
        ++p;
    }
    const int digitsStart = p;
    if (p < end && text[p] == '0') {
        ++p;
    } else {
        p = skipDigits(text, p, end);
    }
    const int digits = p - digitsStart;
    if (p < end && text[p] == '.') {
        isInt = false;
        p = skipDigits(text, p + 1, end);
    }
    if (p < end && (text[p] == 'e' || text[p] == 'E')) {
        isInt = false;
        ++p;
        if (p < end && (text[p] == '-' || text[p] == '+')) {
            ++p;
        }
        p = skipDigits(text, p, end);
    }
    if (p >= end) {
        return false;
    }
    stop = p;
    // Up to 18 digits always fit a qint64: no conversion needed to know it is accepted.
    if (isInt && digits > 0 && digits <= 18) {
        return true;
    }
    const QByteArray number = QByteArray::fromRawData(text + start, p - start);
    bool ok = false;
    if (isInt) {
        number.toLongLong(&ok);
        if (ok) {
            return true;
        }
    }
    // Only whether Qt's conversion takes it counts here; the value is read when asked.
    (void)number.toDouble(&ok);
    return ok;
}

// Appends the code point `code` to `out` as UTF-16.
template <typename Text>
inline void appendCode(Text& out, uint code)
{
    if (code >= 0x10000) {
        out.append(QChar(QChar::highSurrogate(code)));
        out.append(QChar(QChar::lowSurrogate(code)));
    } else {
        out.append(QChar(ushort(code)));
    }
}

}  // namespace

KJsonIndex::KJsonIndex(const QByteArray& text) : m_text(text)
{
    if (!parse()) {
        m_tokens = QVector<KJsonToken>();
    }
}

KJsonIndex KJsonIndex::fromJson(const QByteArray& text)
{
    KJsonIndex index(text);
    if (!index.isValid()) {
        const QJsonDocument parsed = QJsonDocument::fromJson(text);
        if (parsed.isObject()) {
            index = KJsonIndex(parsed.toJson(QJsonDocument::Compact));
        } else if (parsed.isArray()) {
            index = KJsonIndex(QJsonDocument(parsed.array()).toJson(QJsonDocument::Compact));
        }
    }
    return index;
}

bool KJsonIndex::parse()
{
    const char* const t = m_text.constData();
    const int end = m_text.size();
    int p = 0;
    if (end > 3 && uchar(t[0]) == 0xef && uchar(t[1]) == 0xbb && uchar(t[2]) == 0xbf) {
        p = 3;
    }
    p = skipSpaces(t, p, end);
    if (p >= end || (t[p] != '{' && t[p] != '[')) {
        return false;
    }
    // A configuration document has a token for about every 16 bytes; the vector grows
    // in place (realloc) when it has more.
    m_tokens.reserve(qMax(16, end / 16));
    QVector<int> open;  // the containers entered and not yet closed
    // After '{' or '[' (a first member or element, or the end), or after a value (a
    // separator or the end).
    bool afterValue = false;
    bool wantValue = true;  // the next thing is a value (the top-level container)
    // A string token for the quote at p (a member name or a value); p goes past it.
    const auto takeString = [&]() {
        int close;
        bool escaped;
        if (!scanString(t, p + 1, end, close, escaped)) {
            return false;
        }
        m_tokens.append(
            KJsonToken{quint32(p), quint32(close - p - 1) | (escaped ? kEscapeBit : 0)});
        p = close + 1;
        return true;
    };
    while (true) {
        if (!wantValue) {
            p = skipSpaces(t, p, end);
            if (p >= end) {
                return false;
            }
            const int top = open.constLast();
            const bool inObject = t[m_tokens[top].offset] == '{';
            const char c = t[p];
            if (c == (inObject ? '}' : ']')) {
                m_tokens[top].word = quint32(m_tokens.size());
                open.removeLast();
                ++p;
                if (open.isEmpty()) {
                    break;
                }
                afterValue = true;
                continue;
            }
            if (afterValue) {
                if (c != ',') {
                    return false;
                }
                ++p;
                p = skipSpaces(t, p, end);
                if (p >= end) {
                    return false;
                }
            }
            if (inObject) {
                if (t[p] != '"' || !takeString()) {
                    return false;
                }
                p = skipSpaces(t, p, end);
                if (p >= end || t[p] != ':') {
                    return false;
                }
                p = skipSpaces(t, p + 1, end);
                if (p >= end) {
                    return false;
                }
            }
        }
        wantValue = false;
        afterValue = true;
        // A value at p.
        switch (t[p]) {
            case '{':
            case '[':
                if (open.size() >= kMaxDepth) {
                    return false;
                }
                open.append(m_tokens.size());
                m_tokens.append(KJsonToken{quint32(p), 0});
                ++p;
                afterValue = false;
                break;
            case '"':
                if (!takeString()) {
                    return false;
                }
                break;
            case 't':
            case 'n':
                // Qt wants one byte more than the literal before it looks.
                if (end - p < 5 || std::memcmp(t + p, t[p] == 't' ? "true" : "null", 4) != 0) {
                    return false;
                }
                m_tokens.append(KJsonToken{quint32(p), 0});
                p += 4;
                break;
            case 'f':
                if (end - p < 6 || std::memcmp(t + p, "false", 5) != 0) {
                    return false;
                }
                m_tokens.append(KJsonToken{quint32(p), 0});
                p += 5;
                break;
            default: {
                int stop;
                bool isInt;
                if (!scanNumber(t, p, end, stop, isInt)) {
                    return false;
                }
                m_tokens.append(KJsonToken{quint32(p), quint32(stop - p)});
                p = stop;
                break;
            }
        }
    }
    p = skipSpaces(t, p, end);
    if (p < end) {
        return false;
    }
    m_tokens.squeeze();
    return true;
}

bool KJsonIndex::isEmpty() const
{
    return !isValid() || type(kRoot) != Object || m_tokens[kRoot].word == 1;
}

KJsonIndex::Type KJsonIndex::type(int token) const
{
    switch (m_text.constData()[m_tokens[token].offset]) {
        case '{':
            return Object;
        case '[':
            return Array;
        case '"':
            return String;
        case 't':
            return True;
        case 'f':
            return False;
        case 'n':
            return Null;
        default:
            return Number;
    }
}

int KJsonIndex::next(int token) const
{
    const Type kind = type(token);
    return kind == Object || kind == Array ? int(m_tokens[token].word) : token + 1;
}

QVector<KJsonIndex::Member> KJsonIndex::members(int object) const
{
    QVector<Member> result;
    if (type(object) != Object) {
        return result;
    }
    const int stop = int(m_tokens[object].word);
    for (int t = object + 1; t < stop; t = next(t + 1)) {
        result.append(Member{t, t + 1});
    }
    return KJsonQtOrder::sorted(*this, object, result);
}

QVector<int> KJsonIndex::elements(int array) const
{
    QVector<int> result;
    if (type(array) != Array) {
        return result;
    }
    const int stop = int(m_tokens[array].word);
    for (int t = array + 1; t < stop; t = next(t)) {
        result.append(t);
    }
    return result;
}

bool KJsonIndex::keyEquals(int token, QLatin1String key) const
{
    if (!stringHasEscape(token)) {
        return stringLength(token) == key.size() &&
               std::memcmp(stringData(token), key.data(), size_t(key.size())) == 0;
    }
    return string(token) == key;
}

int KJsonIndex::find(int object, QLatin1String key) const
{
    if (!isValid() || type(object) != Object) {
        return -1;
    }
    int found = -1;
    int matches = 0;
    bool intransitive = false;
    const int stop = int(m_tokens[object].word);
    for (int t = object + 1; t < stop; t = next(t + 1)) {
        if (keyEquals(t, key)) {
            found = t + 1;
            ++matches;
        }
        intransitive = intransitive || KJsonQtOrder::keyIsIntransitive(*this, t);
    }
    if (matches == 0) {
        return -1;
    }
    if (matches == 1 && !intransitive) {
        return found;
    }
    QVector<Member> named;
    for (int t = object + 1; t < stop; t = next(t + 1)) {
        if (keyEquals(t, key)) {
            named.append(Member{t, t + 1});
        }
    }
    // A repeated name, or keys Qt orders inconsistently.
    return KJsonQtOrder::lookUp(*this, object, key, named);
}

QString KJsonIndex::string(int token) const
{
    if (type(token) != String) {
        return QString();
    }
    return decodeString(stringData(token), stringLength(token), stringHasEscape(token));
}

KJsonIndex::Slice KJsonIndex::stringSlice(int token) const
{
    Slice slice;
    slice.offset = qint32(m_tokens[token].offset + 1);
    slice.length = stringLength(token);
    slice.escaped = stringHasEscape(token);
    return slice;
}

QString KJsonIndex::decodeString(const char* p, int length, bool escaped)
{
    if (!escaped) {
        // Not a null string even when empty, as QJsonValue::toString gives it.
        return length == 0 ? QString(QLatin1String("")) : QString::fromUtf8(p, length);
    }
    // Decoded beside, then copied once at its own size: the escaped text is longer than
    // what it reads as, and a string sized for the former would keep the difference.
    QVarLengthArray<QChar, 512> out;
    out.reserve(length);
    const uchar* const bytes = reinterpret_cast<const uchar*>(p);
    const uchar* const end = bytes + length;
    const uchar* s = bytes;
    while (s < end) {
        const uchar c = *s;
        if (c == '\\') {
            const uchar kind = s[1];
            s += 2;
            switch (kind) {
                case 'b':
                    out.append(QChar(0x8));
                    break;
                case 'f':
                    out.append(QChar(0xc));
                    break;
                case 'n':
                    out.append(QChar(0xa));
                    break;
                case 'r':
                    out.append(QChar(0xd));
                    break;
                case 't':
                    out.append(QChar(0x9));
                    break;
                case 'u': {
                    uint unit = 0;
                    for (int i = 0; i < 4; ++i) {
                        unit = (unit << 4) | uint(hexValue(char(s[i])));
                    }
                    s += 4;
                    // A \u escape is one UTF-16 unit: a pair of them makes a surrogate pair,
                    // a lone one stays lone.
                    out.append(QChar(ushort(unit)));
                    break;
                }
                default:
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
                    if (kind >= 0x80) {
                        // Qt 5 reads the escaped byte as a sign-extended char, a code beyond
                        // U+FFFF, and stores it as the two units its surrogate arithmetic
                        // gives. Qt 6 reads it as the Latin-1 character it is.
                        const uint code = 0xffffff00u | kind;
                        out.append(QChar(QChar::highSurrogate(code)));
                        out.append(QChar(QChar::lowSurrogate(code)));
                        break;
                    }
#endif
                    out.append(QChar(ushort(kind)));
                    break;
            }
        } else if (c < 0x80) {
            out.append(QChar(ushort(c)));
            ++s;
        } else {
            uint code = 0;
            const int n = kjsonUtf8Sequence(s, end, &code);
            appendCode(out, code);
            s += n > 0 ? n : 1;  // never 0: the text was checked
        }
    }
    return QString(out.constData(), out.size());
}

QString KJsonIndex::decodeText(const char* p, int length, bool escaped)
{
    if (escaped) {
        // The escaped form is decoded unit by unit and keeps every mark.
        return decodeString(p, length, true);
    }
    int marks = 0;
    while (length - 3 * marks >= 3 && std::memcmp(p + 3 * marks, "\xef\xbb\xbf", 3) == 0) {
        ++marks;
    }
    if (marks == 0) {
        return decodeString(p, length, false);
    }
    return QString(marks, QChar(0xfeff)) + decodeString(p + 3 * marks, length - 3 * marks, false);
}

qint64 KJsonIndex::stringUtf8Length(int token) const
{
    if (type(token) != String) {
        return 0;
    }
    if (!stringHasEscape(token)) {
        // Checked UTF-8 holds no lone surrogate: the text converts back byte for byte,
        // byte order marks included.
        return stringLength(token);
    }
    return string(token).toUtf8().size();
}

int KJsonIndex::valueEnd(int token) const
{
    const int begin = int(m_tokens[token].offset);
    switch (type(token)) {
        case Object:
        case Array: {
            const bool isObject = type(token) == Object;
            const int after = next(token);
            int p = begin + 1;
            if (after > token + 1) {
                int last = token + 1;
                for (int t = token + 1; t < after; t = isObject ? next(t + 1) : next(t)) {
                    last = isObject ? t + 1 : t;
                }
                p = valueEnd(last);
            }
            // Only space is left before the closing bracket.
            while (isSpace(m_text.constData()[p])) {
                ++p;
            }
            return p + 1;
        }
        case String:
            return begin + stringLength(token) + 2;
        case Number:
            return begin + int(m_tokens[token].word);
        case False:
            return begin + 5;
        default:
            return begin + 4;
    }
}

QByteArray KJsonIndex::rawValue(int token) const
{
    const int begin = int(m_tokens[token].offset);
    return m_text.mid(begin, valueEnd(token) - begin);
}

QJsonValue KJsonIndex::toJsonValue(int token) const
{
    switch (type(token)) {
        case Null:
            return QJsonValue(QJsonValue::Null);
        case False:
            return QJsonValue(false);
        case True:
            return QJsonValue(true);
        case String:
            return QJsonValue(string(token));
        case Number: {
            const QByteArray number = QByteArray::fromRawData(
                m_text.constData() + m_tokens[token].offset, int(m_tokens[token].word));
            const bool isInt =
                !number.contains('.') && !number.contains('e') && !number.contains('E');
            bool ok = false;
            if (isInt) {
                const qlonglong n = number.toLongLong(&ok);
                if (ok) {
                    return QJsonValue(qint64(n));
                }
            }
            // The parse accepted the number, so it converts.
            const double d = number.toDouble();
            // Qt keeps an integral double that fits a qint64 as an integer (-0 included).
            if (d >= -9223372036854775808.0 && d < 9223372036854775808.0 && std::trunc(d) == d) {
                return QJsonValue(qint64(d));
            }
            return QJsonValue(d);
        }
        case Array: {
            QJsonArray array;
            for (const int element : elements(token)) {
                array.append(toJsonValue(element));
            }
            return array;
        }
        case Object:
            break;
    }
    QJsonObject object;
    for (const Member& member : members(token)) {
        object.insert(string(member.key), toJsonValue(member.value));
    }
    return object;
}

QJsonObject KJsonIndex::object() const
{
    if (!isValid() || type(kRoot) != Object) {
        return QJsonObject();
    }
    return QJsonDocument::fromJson(m_text).object();
}
