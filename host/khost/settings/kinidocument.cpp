#include "kinidocument.h"

#include <QDataStream>
#include <QDateTime>
#include <QIODevice>
#include <QPoint>
#include <QRect>
#include <QSize>
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
#include <QStringDecoder>
#endif

namespace runlib {

namespace {

const char kHex[] = "0123456789ABCDEF";

// Answers 0 to 15 for a hex digit of either case and -1 for anything else.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool isLineSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// ---- reading ----------------------------------------------------------------------

// One logical line of the file from `pos`: a line continues over a newline inside
// quotes or after a backslash, and ends before a ';' outside quotes. Comment lines are
// skipped. Answers false at the end of the data.
bool nextLine(const QByteArray& d, int& pos, int& start, int& end, int& equals)
{
    const int n = d.size();
    equals = -1;
    while (pos < n && isLineSpace(d.at(pos)))
        ++pos;
    start = pos;
    bool inQuotes = false;
    int i = pos;
    while (i < n) {
        const char c = d.at(i++);
        if (c == '=') {
            // Only the first '=' outside quotes splits key from value, so "a=b=c" gives the key
            // "a" and the value "b=c".
            if (!inQuotes && equals < 0)
                equals = i - 1;
        } else if (c == '\n' || c == '\r') {
            // A skipped comment leaves start on its line end; moving start past it lets the same
            // call go on to the following line.
            if (i == start + 1) {
                ++start;  // still before the first character of the line
            } else if (!inQuotes) {
                --i;
                break;
            }
        } else if (c == '\\') {
            if (i < n) {
                // The escaped character is consumed unseen, so \" does not toggle the quotes and
                // an escaped newline does not end the line. A \r\n or \n\r pair counts as one line
                // end.
                const char escaped = d.at(i++);
                if (i < n) {
                    const char next = d.at(i);
                    if ((escaped == '\n' && next == '\r') || (escaped == '\r' && next == '\n'))
                        ++i;
                }
            }
        } else if (c == '"') {
            inQuotes = !inQuotes;
        } else if (c == ';') {
            // A ';' in first position makes the whole line a comment. One after text ends the line
            // and stays unread, so the next call starts on it and skips the rest as a comment.
            if (i == start + 1) {
                while (i < n && d.at(i) != '\n' && d.at(i) != '\r')
                    ++i;
                start = i;
            } else if (!inQuotes) {
                --i;
                break;
            }
        }
    }
    pos = i;
    end = i;
    return end > start;
}

// Keys: '\' stands for '/', %XX and %UXXXX for other characters; the other bytes are
// Latin-1 to Qt 5's QSettings, UTF-8 to Qt 6's (which decodes the whole key first).
QString unescapedKey(const QByteArray& d, int from, int to)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    const QString raw = QString::fromUtf8(d.constData() + from, to - from);
#else
    const QString raw = QString::fromLatin1(d.constData() + from, to - from);
#endif
    const auto hexOf = [&raw](int k) {
        const ushort u = raw.at(k).unicode();
        return u < 0x80 ? hexValue(char(u)) : -1;
    };
    const int n = raw.size();
    QString out;
    out.reserve(n);
    int i = 0;
    while (i < n) {
        const QChar c = raw.at(i);
        if (c == QLatin1Char('\\')) {
            out += QLatin1Char('/');
            ++i;
            continue;
        }
        if (c == QLatin1Char('%') && i + 1 < n) {
            const bool wide = raw.at(i + 1) == QLatin1Char('U');
            const int first = wide ? i + 2 : i + 1;
            const int digits = wide ? 4 : 2;
            if (first + digits <= n) {
                uint code = 0;
                bool ok = true;
                for (int k = first; k < first + digits && ok; ++k) {
                    const int h = hexOf(k);
                    ok = h >= 0;
                    code = (code << 4) | uint(h < 0 ? 0 : h);
                }
                if (ok) {
                    out += QChar(ushort(code));
                    i = first + digits;
                    continue;
                }
            }
        }
        out += c;
        ++i;
    }
    return out;
}

// Never shortens below limit. The caller sets limit to the length reached at the last escape or
// quote, so a trailing space written as \x20 survives.
void chopTrailingSpaces(QString& s, int limit)
{
    int n = s.size();
    while (n > limit && (s.at(n - 1) == QLatin1Char(' ') || s.at(n - 1) == QLatin1Char('\t')))
        --n;
    s.truncate(n);
}

char simpleUnescape(char c, bool* found)
{
    *found = true;
    switch (c) {
        case 'a':
            return '\a';
        case 'b':
            return '\b';
        case 'f':
            return '\f';
        case 'n':
            return '\n';
        case 'r':
            return '\r';
        case 't':
            return '\t';
        case 'v':
            return '\v';
        case '"':
            return '"';
        case '?':
            return '?';
        case '\'':
            return '\'';
        case '\\':
            return '\\';
        default:
            *found = false;
            return 0;
    }
}

// A value: one string, or a list when an unquoted ',' occurs. Spaces around unquoted
// text are dropped; quotes and escapes keep them. Answers true for a list.
bool unescapedValue(const QByteArray& d, int from, int to, bool utf8, QString& text,
                    QStringList& list)
{
    bool isList = false;
    bool inQuotes = false;
    bool quoted = false;  // the current element had a quote: keep its trailing spaces
    bool chopAtEnd = true;
    int i = from;
    auto skipSpaces = [&] {
        while (i < to && (d.at(i) == ' ' || d.at(i) == '\t'))
            ++i;
    };
    skipSpaces();
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    // Qt 6's QSettings reads every file as UTF-8, through one decoder per value: a
    // sequence may run on across an escape or a quote, a byte order mark is dropped only
    // as the first thing decoded, and a sequence cut off at the end is dropped.
    Q_UNUSED(utf8);
    QStringDecoder decoder(QStringDecoder::Utf8);
#endif
    int chopLimit = 0;
    while (i < to) {
        const char c = d.at(i);
        if (c == '\\') {
            ++i;
            if (i >= to) {
                chopAtEnd = false;
                break;
            }
            const char e = d.at(i++);
            bool found = false;
            const char simple = simpleUnescape(e, &found);
            if (found) {
                text += QLatin1Char(simple);
            } else if (e == 'x') {
                if (i >= to) {
                    chopAtEnd = false;
                    break;
                }
                if (hexValue(d.at(i)) >= 0) {
                    uint code = 0;
                    while (i < to && hexValue(d.at(i)) >= 0)
                        code = ((code << 4) | uint(hexValue(d.at(i++)))) & 0xffffu;
                    text += QChar(ushort(code));
                }
            } else if (e >= '0' && e <= '7') {
                uint code = uint(e - '0');
                while (i < to && d.at(i) >= '0' && d.at(i) <= '7')
                    code = ((code << 3) | uint(d.at(i++) - '0')) & 0xffffu;
                text += QChar(ushort(code));
            } else if (e == '\n' || e == '\r') {
                // A continued line: \n, \r, \r\n and \n\r all end a line.
                if (i < to && (d.at(i) == '\n' || d.at(i) == '\r') && d.at(i) != e)
                    ++i;
            }
            // Any other escaped character is dropped with its backslash.
            chopLimit = text.size();
        } else if (c == '"') {
            ++i;
            quoted = true;
            inQuotes = !inQuotes;
            if (!inQuotes)
                skipSpaces();
            chopLimit = text.size();
        } else if (c == ',' && !inQuotes) {
            if (!quoted)
                chopTrailingSpaces(text, chopLimit);
            isList = true;
            list.append(text);
            text.clear();
            quoted = false;
            ++i;
            skipSpaces();
            chopLimit = 0;
        } else {
            int j = i + 1;
            while (j < to && d.at(j) != '\\' && d.at(j) != '"' && d.at(j) != ',')
                ++j;
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
            text += decoder.decode(QByteArrayView(d.constData() + i, j - i));
#else
            if (utf8)
                text += QString::fromUtf8(d.constData() + i, j - i);
            else
                text += QString::fromLatin1(d.constData() + i, j - i);
#endif
            i = j;
        }
    }
    if (chopAtEnd && !quoted)
        chopTrailingSpaces(text, chopLimit);
    if (isList)
        list.append(text);
    return isList;
}

// s must end in ')' and open is the index of '('. For "@Size(10 20)", 12 characters with open 5,
// mid(6, 5) takes "10 20" and gives two parts.
QStringList splitArgs(const QString& s, int open)
{
    // "@Rect(1 2 3 4)": the arguments between the parenthesis, split at spaces.
    return s.mid(open + 1, s.size() - open - 2).split(QLatin1Char(' '));
}

// Picks the type by the '@' tag. Untagged text stays a QString, so a number written as 5 comes
// back as the string "5". An unknown tag, or a rectangle, size or point with the wrong number of
// arguments, is returned as plain text.
QVariant stringToVariant(const QString& s)
{
    if (!s.startsWith(QLatin1Char('@')))
        return s;
    if (s.endsWith(QLatin1Char(')'))) {
        if (s.startsWith(QLatin1String("@ByteArray(")))
            return s.mid(11, s.size() - 12).toLatin1();
        if (s.startsWith(QLatin1String("@String(")))
            return s.mid(8, s.size() - 9);
        const bool dateTime = s.startsWith(QLatin1String("@DateTime("));
        if (dateTime || s.startsWith(QLatin1String("@Variant("))) {
            // The closing ')' stays in the bytes; the stream reads just what the value needs. The
            // version must equal the one variantToString() writes with, or stored values could be
            // misread.
            QByteArray bytes = s.mid(dateTime ? 10 : 9).toLatin1();
            QDataStream stream(&bytes, QIODevice::ReadOnly);
            stream.setVersion(dateTime ? QDataStream::Qt_5_6 : QDataStream::Qt_4_0);
            QVariant result;
            stream >> result;
            return result;
        }
        if (s.startsWith(QLatin1String("@Rect("))) {
            const QStringList a = splitArgs(s, 5);
            if (a.size() == 4)
                return QRect(a[0].toInt(), a[1].toInt(), a[2].toInt(), a[3].toInt());
        } else if (s.startsWith(QLatin1String("@Size("))) {
            const QStringList a = splitArgs(s, 5);
            if (a.size() == 2)
                return QSize(a[0].toInt(), a[1].toInt());
        } else if (s.startsWith(QLatin1String("@Point("))) {
            const QStringList a = splitArgs(s, 6);
            if (a.size() == 2)
                return QPoint(a[0].toInt(), a[1].toInt());
        } else if (s == QLatin1String("@Invalid()")) {
            return QVariant();
        }
    }
    // The writer doubles a leading '@' of plain text, so "@@Size(1 2)" is the text "@Size(1 2)"
    // and matches none of the tags above.
    if (s.startsWith(QLatin1String("@@")))
        return s.mid(1);
    return s;
}

QVariant listToVariant(const QStringList& list)
{
    // A list stays a string list unless an element carries a type ("@..."); "@@" is an
    // escaped '@' of a plain string.
    QStringList strings = list;
    for (QString& s : strings) {
        if (!s.startsWith(QLatin1Char('@')))
            continue;
        if (s.size() >= 2 && s.at(1) == QLatin1Char('@')) {
            s.remove(0, 1);
            continue;
        }
        // One typed element turns the whole result into a variant list. It is built from the
        // untouched input: strings may already have "@@" reduced to "@", and a second pass would
        // read an escaped "@@Size(1 2)" as a size.
        QVariantList variants;
        variants.reserve(list.size());
        for (const QString& element : list)
            variants.append(stringToVariant(element));
        return variants;
    }
    return strings;
}

// ---- writing ----------------------------------------------------------------------

void appendEscapedKey(const QString& key, QByteArray& out)
{
    for (const QChar qc : key) {
        uint c = qc.unicode();
        if (c == '/') {
            out += '\\';
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '_' || c == '-' || c == '.') {
            out += char(c);
        } else if (c <= 0xff) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        } else {
            out += "%U";
            out += kHex[(c >> 12) & 0xf];
            out += kHex[(c >> 8) & 0xf];
            out += kHex[(c >> 4) & 0xf];
            out += kHex[c & 0xf];
        }
    }
}

void appendHexEscape(uint c, QByteArray& out)
{
    out += "\\x";
    out += QByteArray::number(c, 16);
}

// Everything outside printable ASCII is written as an escape, so the file is ASCII
// whatever the values hold. An escape is followed by escaped hex digits only, as the
// reader takes every hex digit after \x as part of it.
void appendEscapedString(const QString& s, QByteArray& out)
{
    const int startPos = out.size();
    bool needsQuotes = false;
    bool escapeHexDigit = false;
    for (const QChar qc : s) {
        const uint c = qc.unicode();
        if (c == ';' || c == ',' || c == '=')
            needsQuotes = true;
        if (escapeHexDigit && c < 0x80 && hexValue(char(c)) >= 0) {
            appendHexEscape(c, out);
            continue;
        }
        escapeHexDigit = false;
        switch (c) {
            case 0:
                out += "\\0";
                escapeHexDigit = true;
                break;
            case '\a':
                out += "\\a";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\v':
                out += "\\v";
                break;
            case '"':
            case '\\':
                out += '\\';
                out += char(c);
                break;
            default:
                if (c <= 0x1f || c >= 0x7f) {
                    appendHexEscape(c, out);
                    escapeHexDigit = true;
                } else {
                    out += char(c);
                }
        }
    }
    // Quotes keep ';', ',', '=' and spaces at either end literal.
    if (needsQuotes ||
        (startPos < out.size() && (out.at(startPos) == ' ' || out.at(out.size() - 1) == ' '))) {
        out.insert(startPos, '"');
        out += '"';
    }
}

QString variantToString(const QVariant& v)
{
    switch (v.userType()) {
        case QMetaType::UnknownType:
            return QStringLiteral("@Invalid()");
        case QMetaType::QByteArray: {
            const QByteArray a = v.toByteArray();
            return QLatin1String("@ByteArray(") + QLatin1String(a.constData(), a.size()) +
                   QLatin1Char(')');
        }
        case QMetaType::QString:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::Bool:
        case QMetaType::Double:
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
        // Qt 6's QSettings writes a float as its text (it reads back as a string), Qt 5's
        // as a serialised variant (it reads back as a float).
        case QMetaType::Float:
#endif
        case QMetaType::QKeySequence: {
            QString s = v.toString();
            if (s.contains(QChar::Null))
                return QLatin1String("@String(") + s + QLatin1Char(')');
            if (s.startsWith(QLatin1Char('@')))
                s.prepend(QLatin1Char('@'));
            return s;
        }
        case QMetaType::QRect: {
            const QRect r = v.toRect();
            return QString::asprintf("@Rect(%d %d %d %d)", r.x(), r.y(), r.width(), r.height());
        }
        case QMetaType::QSize: {
            const QSize sz = v.toSize();
            return QString::asprintf("@Size(%d %d)", sz.width(), sz.height());
        }
        case QMetaType::QPoint: {
            const QPoint p = v.toPoint();
            return QString::asprintf("@Point(%d %d)", p.x(), p.y());
        }
        default: {
            const bool dateTime = v.userType() == QMetaType::QDateTime;
            QByteArray a;
            {
                QDataStream stream(&a, QIODevice::WriteOnly);
                stream.setVersion(dateTime ? QDataStream::Qt_5_6 : QDataStream::Qt_4_0);
                stream << v;
            }
            return QLatin1String(dateTime ? "@DateTime(" : "@Variant(") +
                   QLatin1String(a.constData(), a.size()) + QLatin1Char(')');
        }
    }
}

void appendValue(const QVariant& value, QByteArray& out)
{
    // A one-element list is stored whole (as a variant): written as a comma list it
    // would read back as a plain string.
    const int type = value.userType();
    if (type == QMetaType::QStringList ||
        (type == QMetaType::QVariantList && value.toList().size() != 1)) {
        const QVariantList items = value.toList();
        if (items.isEmpty()) {
            // An empty list reads back as no value, which converts to an empty list.
            out += "@Invalid()";
            return;
        }
        for (int i = 0; i < items.size(); ++i) {
            if (i != 0)
                out += ", ";
            appendEscapedString(variantToString(items.at(i)), out);
        }
        return;
    }
    appendEscapedString(variantToString(value), out);
}

}  // namespace

KIniDocument KIniDocument::parse(const QByteArray& data)
{
    KIniDocument doc;
    int pos = 0;
    bool utf8 = false;
    if (data.startsWith("\xef\xbb\xbf")) {
        // A file saved with a UTF-8 codec: its values are UTF-8 text (decoded as Qt 5's
        // UTF-8 codec did: a mark at the start of a piece is dropped, bad bytes are U+FFFD).
        utf8 = true;
        pos = 3;
    }
    QString section;  // with its trailing '/', empty for [General]
    int start = 0;
    int end = 0;
    int equals = -1;
    while (nextLine(data, pos, start, end, equals)) {
        if (data.at(start) == '[') {
            const int close = data.indexOf(']', start);
            const QByteArray name =
                (close < 0 || close >= end ? data.mid(start + 1, end - start - 1)
                                           : data.mid(start + 1, close - start - 1))
                    .trimmed();
            if (qstricmp(name.constData(), "general") == 0) {
                section.clear();
            } else if (name.startsWith('%') && qstricmp(name.constData() + 1, "general") == 0) {
                section = QString::fromLatin1(name.mid(1)) + QLatin1Char('/');
            } else {
                section = unescapedKey(name, 0, name.size()) + QLatin1Char('/');
            }
            continue;
        }
        if (equals < 0)
            continue;  // neither a key nor a section: skipped, as QSettings does
        int keyEnd = equals;
        while (keyEnd > start && (data.at(keyEnd - 1) == ' ' || data.at(keyEnd - 1) == '\t'))
            --keyEnd;
        const QString key = section + unescapedKey(data, start, keyEnd);
        QString text;
        QStringList list;
        const bool isList = unescapedValue(data, equals + 1, end, utf8, text, list);
        doc.setValue(key, isList ? listToVariant(list) : stringToVariant(text));
    }
    return doc;
}

QByteArray KIniDocument::serialize() const
{
    // Sections in the order of their first key, keys in their order within it.
    QVector<QString> sectionOrder;
    QHash<QString, QVector<int>> sectionEntries;
    for (int i = 0; i < m_entries.size(); ++i) {
        const Entry& e = m_entries.at(i);
        if (!e.live)
            continue;
        // The section is the part before the first '/': "a/b/c" goes to [a] as b\c. A key without
        // '/', or with one in front, has an empty section and goes to [General] whole.
        const int slash = e.key.indexOf(QLatin1Char('/'));
        const QString section = slash < 0 ? QString() : e.key.left(slash);
        auto it = sectionEntries.find(section);
        if (it == sectionEntries.end()) {
            sectionOrder.append(section);
            it = sectionEntries.insert(section, {});
        }
        it->append(i);
    }
    QByteArray out;
    for (int s = 0; s < sectionOrder.size(); ++s) {
        const QString& section = sectionOrder.at(s);
        if (s != 0)
            out += '\n';
        if (section.isEmpty()) {
            out += "[General]\n";
        } else {
            QByteArray name;
            appendEscapedKey(section, name);
            out += '[';
            // A section named like the root section keeps its exact name behind '%'.
            if (qstricmp(name.constData(), "general") == 0)
                out += '%';
            out += name;
            out += "]\n";
        }
        const int skip = section.isEmpty() ? 0 : section.size() + 1;
        for (int index : sectionEntries.value(section)) {
            const Entry& e = m_entries.at(index);
            appendEscapedKey(e.key.mid(skip), out);
            out += '=';
            appendValue(e.value, out);
            out += '\n';
        }
    }
    return out;
}

// A known key keeps its position, which sets the order of the written file; a new key goes to the
// end.
void KIniDocument::setValue(const QString& key, const QVariant& value)
{
    const auto it = m_index.constFind(key);
    if (it != m_index.constEnd()) {
        m_entries[*it].value = value;
        return;
    }
    // The size before the append is the position the new entry gets, so this line must come first.
    m_index.insert(key, m_entries.size());
    m_entries.append(Entry{key, value, true});
}

// Removes the key and everything below it. The added '/' keeps remove("a") from touching "ab". An
// empty key does not clear the document: it matches just the key "" and keys that begin with '/'.
void KIniDocument::remove(const QString& key)
{
    const QString prefix = key + QLatin1Char('/');
    for (int i = 0; i < m_entries.size(); ++i) {
        Entry& e = m_entries[i];
        if (e.live && (e.key == key || e.key.startsWith(prefix))) {
            // The slot stays, marked dead: taking it out would shift later entries and break the
            // positions in m_index. A key set again later gets a new slot at the end.
            e.live = false;
            e.value = QVariant();
            m_index.remove(e.key);
        }
    }
}

// Leaves the keys below this one in place; a missing key changes nothing.
void KIniDocument::removeKey(const QString& key)
{
    const auto it = m_index.find(key);
    if (it == m_index.end())
        return;
    Entry& e = m_entries[*it];
    e.live = false;
    e.value = QVariant();
    m_index.erase(it);
}

void KIniDocument::clear()
{
    // Positions in m_index point into m_entries, so both are emptied together; this also drops the
    // slots of removed keys.
    m_entries.clear();
    m_index.clear();
}

bool KIniDocument::contains(const QString& key) const
{
    return m_index.contains(key);
}

// An invalid QVariant can mean a missing key or a stored @Invalid(); contains() tells them apart.
QVariant KIniDocument::value(const QString& key) const
{
    const auto it = m_index.constFind(key);
    return it == m_index.constEnd() ? QVariant() : m_entries.at(*it).value;
}

QStringList KIniDocument::keys() const
{
    QStringList result;
    for (const Entry& e : m_entries) {
        if (e.live)
            result.append(e.key);
    }
    return result;
}

}  // namespace runlib
