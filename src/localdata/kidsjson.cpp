#include "localdata/kidsjson.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>

namespace {

// One JSON value as QJsonDocument writes it, without the array around it.
template <typename T>
void appendViaQt(QByteArray& out, const T& value)
{
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    // Cuts off the enclosing brackets: ["ab"] leaves "ab" with its quotes and escapes intact.
    out += array.mid(1, array.size() - 2);
}

void appendNumber(QByteArray& out, qint64 value)
{
    constexpr qint64 kExact = qint64(1) << 53;
    if (value >= -kExact && value <= kExact) {
        out += QByteArray::number(value);
    } else {
        // The double, in the shortest form that reads back as it: what Qt 5's writer
        // makes of any integer. Qt 6's writes an integer exactly, so going through it
        // would give the two builds different stored bytes for one list.
        out += QByteArray::number(static_cast<double>(value), 'g', QLocale::FloatingPointShortest);
    }
}

void appendIds(QByteArray& out, const QList<qint64>& ids)
{
    // Eight bytes per id is only an estimate; longer ids make the array grow.
    out.reserve(out.size() + ids.size() * 8 + 2);
    out += '[';
    for (int i = 0; i < ids.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        appendNumber(out, ids.at(i));
    }
    out += ']';
}

}  // namespace

QByteArray idsJsonArray(const QList<qint64>& ids)
{
    QByteArray out;
    appendIds(out, ids);
    return out;
}

QByteArray idsCacheJson(const QString& filterKey, const QList<qint64>& ids, qint64 version)
{
    QByteArray out = QByteArrayLiteral("{\"filterMD5\":");
    appendViaQt(out, filterKey);
    out += ",\"ids\":";
    appendIds(out, ids);
    out += ",\"version\":";
    appendNumber(out, version);
    out += '}';
    return out;
}
