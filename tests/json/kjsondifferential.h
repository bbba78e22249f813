// The differential check of KJsonIndex against QJsonDocument, shared by the fuzz target
// (fuzz/json) and the test over its seeds: the same bytes to both, and any difference in
// acceptance or in a value read is reported.
#pragma once

#include "base/knumberconv.h"
#include "json/kjsonindex.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <cstring>

namespace jsondiff {

// Compares two readings of the same bytes, KJsonIndex's and Qt's, and returns the first difference
// as a text, an empty string meaning none. compareWithQt() is the way in: it checks acceptance
// first, then emptiness and the root object as a whole, and then hands the root to compareValue(),
// which walks both trees together, led by Qt's type of each value. The path grows on the way down,
// so a difference comes back through the recursion as, say, "/a[1]: not null", with "<root>"
// standing for an empty path. Nothing is kept between calls.
inline QString describe(const QString& path, const QString& what)
{
    return (path.isEmpty() ? QStringLiteral("<root>") : path) + QStringLiteral(": ") + what;
}

// Compares the value at `token` with Qt's; empty when equal, else the first difference.
// `depth` bounds the re-parse of containers' raw text (quadratic on deep nesting).
inline QString compareValue(const KJsonIndex& index, int token, const QJsonValue& qt,
                            const QString& path, int depth)
{
    const KJsonIndex::Type type = index.type(token);
    // Scalars return from inside their case. Arrays and objects break out instead once their
    // contents agree, so that only they reach the check of the raw text after the switch.
    switch (qt.type()) {
        case QJsonValue::Null:
            return type == KJsonIndex::Null ? QString()
                                            : describe(path, QStringLiteral("not null"));
        case QJsonValue::Bool:
            // The index has one type for true and another for false, so comparing the type
            // compares the value as well.
            if (type != (qt.toBool() ? KJsonIndex::True : KJsonIndex::False)) {
                return describe(path, QStringLiteral("boolean differs"));
            }
            return QString();
        case QJsonValue::Double: {
            if (type != KJsonIndex::Number) {
                return describe(path, QStringLiteral("not a number"));
            }
            const QJsonValue mine = index.toJsonValue(token);
            const double a = mine.toDouble();
            const double b = qt.toDouble();
            // memcmp looks at the bits, so 0.0 and -0.0 differ here although == calls them equal.
            // The double alone is not enough either: 9007199254740992 and 9007199254740993 share
            // one double, so the variants, their types and the three integer conversions are
            // compared too.
            if (std::memcmp(&a, &b, sizeof a) != 0 || mine.toVariant() != qt.toVariant() ||
                mine.toVariant().userType() != qt.toVariant().userType() ||
                kpellix::jsonToInt32(mine) != kpellix::jsonToInt32(qt) ||
                kpellix::jsonToInt64(mine) != kpellix::jsonToInt64(qt) ||
                kpellix::jsonToUInt64(mine) != kpellix::jsonToUInt64(qt)) {
                // Seventeen significant digits tell any two different doubles apart, so even a
                // difference in the last bit shows in the message.
                return describe(path, QStringLiteral("number %1 (%2) against %3 (%4)")
                                          .arg(a, 0, 'g', 17)
                                          .arg(QLatin1String(mine.toVariant().typeName()))
                                          .arg(b, 0, 'g', 17)
                                          .arg(QLatin1String(qt.toVariant().typeName())));
            }
            return QString();
        }
        case QJsonValue::String: {
            if (type != KJsonIndex::String) {
                return describe(path, QStringLiteral("not a string"));
            }
            const QString mine = index.string(token);
            const QString theirs = qt.toString();
            // A null QString equals an empty one under ==, so nullness needs its own comparison.
            if (mine != theirs || mine.isNull() != theirs.isNull()) {
                // The strings are shown as hex because control characters or a byte order mark
                // would not be visible in the message.
                return describe(path, QStringLiteral("string %1 against %2")
                                          .arg(QLatin1String(mine.toUtf8().toHex()),
                                               QLatin1String(theirs.toUtf8().toHex())));
            }
            const KJsonIndex::Slice slice = index.stringSlice(token);
            // The text the document holds: Qt's reading, but for the byte order mark
            // its UTF-8 decoder drops from the front of a text without escapes.
            const char* const contents = index.text().constData() + slice.offset;
            // The length test comes before memcmp, which would otherwise read past a slice shorter
            // than the mark's three bytes.
            const bool markDropped = !slice.escaped && slice.length >= 3 &&
                                     std::memcmp(contents, "\xef\xbb\xbf", 3) == 0;
            // Only one mark is put back. For the bytes of two marks Qt reads a single U+FEFF, and
            // the held text is two of them, six bytes in UTF-8.
            const QString held = markDropped ? QChar(0xfeff) + theirs : theirs;
            if (KJsonIndex::decodeText(contents, slice.length, slice.escaped) != held) {
                return describe(path, QStringLiteral("held text differs"));
            }
            // Measured against the held text, not Qt's: a mark followed by "x" counts 4 bytes,
            // though Qt's string is only "x".
            if (index.stringUtf8Length(token) != held.toUtf8().size()) {
                return describe(path, QStringLiteral("UTF-8 length differs"));
            }
            // decodeString() must drop the leading mark as Qt does, where decodeText() above keeps
            // it. It gets only the bytes and the escaped flag, so a slice must be enough to read a
            // string without its token.
            if (KJsonIndex::decodeString(index.text().constData() + slice.offset, slice.length,
                                         slice.escaped) != theirs) {
                return describe(path, QStringLiteral("slice decodes differently"));
            }
            return QString();
        }
        case QJsonValue::Array: {
            if (type != KJsonIndex::Array) {
                return describe(path, QStringLiteral("not an array"));
            }
            const QJsonArray array = qt.toArray();
            const QVector<int> elements = index.elements(token);
            // The sizes must agree before the walk, since the loop runs over the index's elements
            // only and would not notice further ones on Qt's side.
            if (elements.size() != array.size()) {
                return describe(path, QStringLiteral("%1 elements against %2")
                                          .arg(elements.size())
                                          .arg(array.size()));
            }
            for (int i = 0; i < elements.size(); ++i) {
                const QString difference =
                    compareValue(index, elements[i], array.at(i),
                                 path + QStringLiteral("[%1]").arg(i), depth + 1);
                if (!difference.isEmpty()) {
                    return difference;
                }
            }
            break;
        }
        case QJsonValue::Object: {
            if (type != KJsonIndex::Object) {
                return describe(path, QStringLiteral("not an object"));
            }
            const QJsonObject object = qt.toObject();
            const QVector<KJsonIndex::Member> members = index.members(token);
            // QJsonObject holds a repeated key once, so members() has to have dropped the repeats
            // already: {"n":1,"n":2} counts as one member.
            if (members.size() != object.size()) {
                return describe(
                    path,
                    QStringLiteral("%1 members against %2").arg(members.size()).arg(object.size()));
            }
            int i = 0;
            // Both sides advance in step, so members() must list them in QJsonObject's iteration
            // order and not in the order of the text.
            for (auto it = object.constBegin(); it != object.constEnd(); ++it, ++i) {
                const QString key = index.string(members[i].key);
                if (key != it.key()) {
                    return describe(path, QStringLiteral("member %1: key differs").arg(i));
                }
                bool latin1 = true;
                for (const QChar c : key) {
                    // The limit is 0x80, so only pure ASCII keys go on to the lookup; a key with
                    // U+00E9 is compared by position alone.
                    latin1 = latin1 && c.unicode() < 0x80;
                }
                if (latin1) {
                    // A lookup answers what QJsonObject::value() answers, which for keys Qt
                    // orders inconsistently may be another member of the name, or none.
                    const QByteArray name = key.toLatin1();
                    // The size is passed along so that a key holding a NUL is looked up whole and
                    // not cut at it.
                    const int found =
                        index.find(token, QLatin1String(name.constData(), name.size()));
                    const QJsonValue looked = object.value(key);
                    // Where Qt finds nothing the index must answer exactly -1. Otherwise the token
                    // it found is compared in full, because it need not be the member at position
                    // i, which is compared separately below.
                    if (looked.isUndefined()
                            ? found != -1
                            : found < 0 || !compareValue(index, found, looked,
                                                         path + QLatin1Char('/') + key, depth + 1)
                                                .isEmpty()) {
                        return describe(path, QStringLiteral("find of member %1 differs").arg(i));
                    }
                }
                const QString difference = compareValue(index, members[i].value, it.value(),
                                                        path + QLatin1Char('/') + key, depth + 1);
                if (!difference.isEmpty()) {
                    return difference;
                }
            }
            break;
        }
        default:
            return describe(path, QStringLiteral("Qt gives an undefined value"));
    }
    // A container's raw text reads as the same value when Qt parses it alone.
    if (depth <= 2) {
        const QJsonDocument alone = QJsonDocument::fromJson(index.rawValue(token));
        const QJsonValue again =
            alone.isObject() ? QJsonValue(alone.object()) : QJsonValue(alone.array());
        if (again != qt) {
            return describe(path, QStringLiteral("raw text reads differently"));
        }
    }
    return QString();
}

// Empty when KJsonIndex reads `text` exactly as QJsonDocument::fromJson does, else the
// first difference.
inline QString compareWithQt(const QByteArray& text)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    const bool qtAccepts = error.error == QJsonParseError::NoError;
    // The index itself, not fromJson's fallback to Qt: that is only a safety net.
    const KJsonIndex index(text);
    if (index.isValid() != qtAccepts) {
        return QStringLiteral("acceptance differs: Qt %1 (%2 at %3), index %4")
            .arg(qtAccepts)
            .arg(error.errorString())
            .arg(error.offset)
            .arg(index.isValid());
    }
    // Both sides refuse the text here, which is agreement, and there are no values to compare.
    if (!qtAccepts) {
        return QString();
    }
    // document.object() is empty when the root is an array, so for "[1]" the index must say
    // isEmpty() and give an empty object().
    if (index.isEmpty() != document.object().isEmpty()) {
        return QStringLiteral("emptiness differs");
    }
    if (index.object() != document.object()) {
        return QStringLiteral("object() differs");
    }
    const QJsonValue root =
        document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array());
    return compareValue(index, KJsonIndex::kRoot, root, QString(), 0);
}

}  // namespace jsondiff
