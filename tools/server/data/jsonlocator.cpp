/*
 * Finds where values stand in the bytes of a JSON text and turns paths and offsets into readable
 * positions. One recursive walker does the scanning: value() passes objects and arrays to object()
 * and array(), which extend a shared path by one step, report it to the callback and call value()
 * again. offsetOf() and firstDuplicate() are callbacks on that walk, and the offsets they give can
 * go to lineColumn() or position(). The walker does not validate, so it expects text that already
 * parses.
 */
#include "data/jsonlocator.h"

#include <QRegularExpression>
#include <QSet>

#include <functional>

namespace kserver {

namespace {

// Walks a valid JSON text once, calling `visit` for every member name and array element
// with the path of the value and the offset where it starts being written. A true answer
// from `visit` stops the walk.
class Walker
{
public:
    // Counted in path steps: a container reached by 1024 steps is still entered, one reached by
    // 1025 ends the whole walk.
    static constexpr int kMaxDepth = 1024;
    using Visit = std::function<bool(const JsonPath&, int offset, bool duplicate)>;
    Walker(const QByteArray& json, Visit visit) : m_json(json), m_visit(std::move(visit)) {}

    // Each Walker serves one run, since m_pos is not reset.
    void run()
    {
        JsonPath path;
        skipSpace();
        value(path);
    }

private:
    void skipSpace()
    {
        while (m_pos < m_json.size()) {
            const char c = m_json.at(m_pos);
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
                return;
            ++m_pos;
        }
    }

    // m_pos on the opening quote; leaves m_pos after the closing one.
    QString string()
    {
        const int start = ++m_pos;
        bool escaped = false;
        while (m_pos < m_json.size() && m_json.at(m_pos) != '"') {
            // Steps over the backslash and the character after it together, so an escaped quote
            // does not end the string.
            if (m_json.at(m_pos) == '\\') {
                escaped = true;
                ++m_pos;
            }
            ++m_pos;
        }
        const QByteArray raw = m_json.mid(start, m_pos - start);
        ++m_pos;
        return escaped ? unescape(raw) : QString::fromUtf8(raw);
    }

    static QString unescape(const QByteArray& raw)
    {
        QString out;
        QByteArray plain;
        // Plain bytes are collected and decoded in one go, so a multi-byte UTF-8 character is
        // never split.
        auto flush = [&] {
            out += QString::fromUtf8(plain);
            plain.clear();
        };
        for (int i = 0; i < raw.size(); ++i) {
            const char c = raw.at(i);
            if (c != '\\' || i + 1 >= raw.size()) {
                plain += c;
                continue;
            }
            flush();
            const char e = raw.at(++i);
            switch (e) {
                case 'b':
                    out += QChar(0x08);
                    break;
                case 'f':
                    out += QChar(0x0c);
                    break;
                case 'n':
                    out += QChar(0x0a);
                    break;
                case 'r':
                    out += QChar(0x0d);
                    break;
                case 't':
                    out += QChar(0x09);
                    break;
                case 'u':
                    if (i + 4 < raw.size()) {
                        out += QChar(raw.mid(i + 1, 4).toUShort(nullptr, 16));
                        i += 4;
                    }
                    break;
                // The quote, the backslash and the slash stand for themselves.
                default:
                    out += QLatin1Char(e);
                    break;
            }
        }
        flush();
        return out;
    }

    // True means stop the whole walk, false means go on after this value. The path is left as it
    // is on a stop, since nobody reads it afterwards.
    bool value(JsonPath& path)
    {
        if (m_pos >= m_json.size())
            return false;
        const char c = m_json.at(m_pos);
        // Deeper than any JSON parser here takes: stop rather than run out of stack.
        if ((c == '{' || c == '[') && path.size() > kMaxDepth)
            return true;
        if (c == '{')
            return object(path);
        if (c == '[')
            return array(path);
        if (c == '"') {
            string();
            return false;
        }
        // Numbers, true, false and null are skipped up to the next delimiter without being looked
        // at.
        while (m_pos < m_json.size()) {
            const char d = m_json.at(m_pos);
            if (d == ',' || d == '}' || d == ']' || d == ' ' || d == '\t' || d == '\n' || d == '\r')
                break;
            ++m_pos;
        }
        return false;
    }

    bool object(JsonPath& path)
    {
        ++m_pos;
        QSet<QString> names;
        skipSpace();
        while (m_pos < m_json.size() && m_json.at(m_pos) != '}') {
            // The offset reported for a member is that of its name's opening quote, not of its
            // value.
            const int at = m_pos;
            const QString name = string();
            const bool duplicate = names.contains(name);
            names.insert(name);
            path.append(JsonPathStep{name, -1});
            if (m_visit(path, at, duplicate))
                return true;
            skipSpace();
            ++m_pos;  // ':'
            skipSpace();
            if (value(path))
                return true;
            path.removeLast();
            skipSpace();
            if (m_pos < m_json.size() && m_json.at(m_pos) == ',') {
                ++m_pos;
                skipSpace();
            }
        }
        ++m_pos;
        return false;
    }

    bool array(JsonPath& path)
    {
        ++m_pos;
        skipSpace();
        int index = 0;
        while (m_pos < m_json.size() && m_json.at(m_pos) != ']') {
            const int before = m_pos;
            path.append(JsonPathStep{QString(), index++});
            // The element is reported before its contents, so callbacks see values in text order.
            if (m_visit(path, m_pos, false) || value(path))
                return true;
            path.removeLast();
            skipSpace();
            if (m_pos < m_json.size() && m_json.at(m_pos) == ',') {
                ++m_pos;
                skipSpace();
            }
            if (m_pos == before)
                return true;  // not JSON (a stray "}"): nothing more to find
        }
        ++m_pos;
        return false;
    }

    // A reference, so the text must outlive the walker.
    const QByteArray& m_json;
    Visit m_visit;
    int m_pos = 0;
};

bool samePath(const JsonPath& a, const JsonPath& b)
{
    if (a.size() != b.size())
        return false;
    for (int i = 0; i < a.size(); ++i) {
        // An index below 0 marks a member step; only then do the names matter.
        if (a.at(i).index != b.at(i).index ||
            (a.at(i).index < 0 && a.at(i).member != b.at(i).member))
            return false;
    }
    return true;
}

}  // namespace

JsonPath JsonLocator::child(const JsonPath& path, const QString& member)
{
    JsonPath result = path;
    result.append(JsonPathStep{member, -1});
    return result;
}

JsonPath JsonLocator::element(const JsonPath& path, int index)
{
    JsonPath result = path;
    result.append(JsonPathStep{QString(), index});
    return result;
}

// Members that are plain identifiers are written with a dot, others quoted in brackets:
// $.modules["a b"][2].
QString JsonLocator::pathText(const JsonPath& path)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*$"));
    QString text = QStringLiteral("$");
    for (const JsonPathStep& step : path) {
        if (step.index >= 0) {
            text += QStringLiteral("[%1]").arg(step.index);
        } else if (plain.match(step.member).hasMatch()) {
            text += QLatin1Char('.') + step.member;
        } else {
            QString quoted = step.member;
            quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
            quoted.replace(QLatin1Char('"'), QStringLiteral("\\\""));
            text += QStringLiteral("[\"%1\"]").arg(quoted);
        }
    }
    return text;
}

// Gives -1 when the path does not occur. The empty path means the root value, found by skipping
// leading white space.
int JsonLocator::offsetOf(const QByteArray& json, const JsonPath& path)
{
    int found = -1;
    if (path.isEmpty()) {
        found = 0;
        while (found < json.size() && QByteArray(" \t\r\n").contains(json.at(found)))
            ++found;
        return found;
    }
    Walker(json, [&](const JsonPath& at, int offset, bool) {
        if (!samePath(at, path))
            return false;
        found = offset;
        // Goes on after a match, so the last of several equal names wins: for path a in
        // {"a":1,"a":2} the result is 7, not 1.
        return false;
    }).run();
    return found;
}

void JsonLocator::lineColumn(const QByteArray& json, int offset, int& line, int& column)
{
    offset = qBound(0, offset, json.size());
    line = 1;
    column = 1;
    for (int i = 0; i < offset; ++i) {
        const auto c = static_cast<unsigned char>(json.at(i));
        if (c == '\n') {
            ++line;
            column = 1;
        } else if ((c & 0xC0) != 0x80) {  // UTF-8 continuation bytes share a character
            // Columns count characters, not bytes: after two spaces on a line, "é" in quotes takes
            // columns 3 to 5, and the colon behind it is column 6.
            ++column;
        }
    }
}

QString JsonLocator::position(const QByteArray& json, int offset)
{
    int line = 0, column = 0;
    lineColumn(json, offset, line, column);
    return QStringLiteral("line %1, column %2").arg(line).arg(column);
}

// Reports the repeated occurrence, not the original: offset 7 in {"a":1,"a":2}. Without a
// duplicate, path and offset keep what the caller put there.
bool JsonLocator::firstDuplicate(const QByteArray& json, JsonPath& path, int& offset)
{
    bool found = false;
    Walker(json, [&](const JsonPath& at, int where, bool duplicate) {
        if (!duplicate)
            return false;
        path = at;
        offset = where;
        found = true;
        return true;
    }).run();
    return found;
}

}  // namespace kserver
