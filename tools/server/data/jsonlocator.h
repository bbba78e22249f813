// Finds places in a JSON text that QJsonDocument has already accepted: the byte offset
// where a member (or array element) given by its path is written, the line and column of
// an offset, and the first member name an object repeats (QJsonDocument keeps only one of
// them silently). Error messages about a source file point at the exact spot with it.
// Pure functions, any thread.
#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

namespace kserver {

struct JsonPathStep
{
    QString member;  // used when index < 0
    int index = -1;  // array element
};
using JsonPath = QVector<JsonPathStep>;

class JsonLocator
{
public:
    static JsonPath child(const JsonPath& path, const QString& member);
    static JsonPath element(const JsonPath& path, int index);
    // $.modules["1001"].kye, $.target.any[1]
    static QString pathText(const JsonPath& path);

    // Offset of the member name of the path's last step (the first byte of the element
    // for an array step, of the document for an empty path); -1 when the text has no
    // such place.
    static int offsetOf(const QByteArray& json, const JsonPath& path);
    // Line and column (both from 1; the column counts characters) of a byte offset.
    static void lineColumn(const QByteArray& json, int offset, int& line, int& column);
    // "line L, column C" of a byte offset.
    static QString position(const QByteArray& json, int offset);

    // The first member name that an object of the text uses twice: its path (of the
    // second use) and offset. False when there is none. Also safe on a text that is not
    // JSON (it ends; what it finds there means little).
    static bool firstDuplicate(const QByteArray& json, JsonPath& path, int& offset);
};

}  // namespace kserver
