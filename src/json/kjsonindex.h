// A JSON text indexed in place: one compact array of tokens (each a byte offset into the
// text and one word) instead of a tree of values, so that a large document costs little
// more than its own text. Strings and numbers stay where they are in the text and are
// decoded when read.
//
// It accepts exactly the texts QJsonDocument::fromJson accepts (Qt 5.15: an object or an
// array at the top, a UTF-8 byte order mark skipped, at most 1024 nested containers,
// unknown escapes read as the character escaped, numbers as Qt scans them) and reads the
// same values: members of an object in QJsonObject's order (sorted by key; of a repeated
// key the member QJsonObject keeps, usually the last; json/kjsonqtorder holds those
// rules), strings as QJsonValue::toString gives them. A differential fuzz target and a
// test over its seeds hold it to that.
//
// Copies share the text and the tokens (implicit sharing); reading is thread-safe.
#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QLatin1String>
#include <QString>
#include <QTypeInfo>
#include <QVector>

class QJsonObject;

// One token of a KJsonIndex.
struct KJsonToken
{
    quint32 offset;  // first byte of the value (the opening quote of a string)
    // Array/Object: index of the token after the container. String: length of the
    // contents in bytes, bit 31 set when they hold a backslash. Number: length.
    quint32 word;
};
Q_DECLARE_TYPEINFO(KJsonToken, Q_PRIMITIVE_TYPE);

class KJsonIndex
{
public:
    enum Type : quint8
    {
        Null,
        False,
        True,
        Number,
        String,
        Array,
        Object
    };
    // Where the contents of a string stand in the text (between the quotes).
    struct Slice
    {
        qint32 offset = 0;
        qint32 length = 0;
        bool escaped = false;  // holds a backslash
    };
    struct Member
    {
        int key;    // a String token
        int value;  // the value's first token
    };

    // The first token: the top-level object or array.
    static constexpr int kRoot = 0;

    KJsonIndex() = default;
    // Indexes `text`; isValid() says whether it was accepted. The text is kept (shared).
    explicit KJsonIndex(const QByteArray& text);
    // The index of `text` when QJsonDocument::fromJson accepts it, else an invalid one.
    // Should the constructor ever refuse a text Qt accepts, Qt's verdict holds and the
    // compact form Qt writes of the document is indexed instead.
    static KJsonIndex fromJson(const QByteArray& text);

    bool isValid() const { return !m_tokens.isEmpty(); }
    // True unless the text was accepted with a top-level object of at least one member:
    // what QJsonDocument::fromJson(text).object().isEmpty() says.
    bool isEmpty() const;
    const QByteArray& text() const { return m_text; }

    Type type(int token) const;
    // The token after the whole value starting at `token`.
    int next(int token) const;
    // Members of an object in QJsonObject's order; none for any other value.
    QVector<Member> members(int object) const;
    // Elements of an array in order; none for any other value.
    QVector<int> elements(int array) const;
    // The value of the member named `key` that QJsonObject::value(key) answers, -1 when
    // it answers none or `object` is not an object.
    int find(int object, QLatin1String key) const;
    // Whether the String token `token` reads as `key`.
    bool keyEquals(int token, QLatin1String key) const;

    // The text of a String token (a key or a value) as QJsonValue::toString reads it; a
    // null QString for a token of any other type.
    QString string(int token) const;
    // The contents of a String token in the text.
    Slice stringSlice(int token) const;
    // The text of string contents this index accepted (a Slice of its text), as string()
    // reads it.
    static QString decodeString(const char* contents, int length, bool escaped);
    // decodeString, but a text without escapes keeps the byte order marks that lead it
    // (Qt's UTF-8 decoder drops the first): the text the document holds, for the values
    // that are stored.
    static QString decodeText(const char* contents, int length, bool escaped);
    // The UTF-8 length of the text the String token holds (decodeText), without forming
    // the text when the string holds no escape.
    qint64 stringUtf8Length(int token) const;
    // The bytes of the value starting at `token`, as they stand in the text.
    QByteArray rawValue(int token) const;
    // The value as a QJsonValue (built here, not by Qt's parser).
    QJsonValue toJsonValue(int token) const;
    // The top-level object (empty for an array or an invalid text).
    QJsonObject object() const;

private:
    bool parse();
    bool stringHasEscape(int token) const { return m_tokens[token].word & kEscapeBit; }
    int stringLength(int token) const { return int(m_tokens[token].word & ~kEscapeBit); }
    const char* stringData(int token) const
    {
        return m_text.constData() + m_tokens[token].offset + 1;
    }
    // The offset just past the value starting at `token`.
    int valueEnd(int token) const;

    static constexpr quint32 kEscapeBit = 0x80000000u;

    QByteArray m_text;
    QVector<KJsonToken> m_tokens;
};
