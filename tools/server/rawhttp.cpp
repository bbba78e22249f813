/*
 * Turns raw socket bytes into a request head and builds error answers as bytes, keeping no state
 * between calls. headLength tells whether the blank line has arrived and how many bytes belong to
 * the head, and parseHead splits those bytes into a RequestHead. isGetOf can look at the same
 * buffer before the head is complete. errorAnswer joins the text from reasonPhrase to a JSON body
 * and a trace id given by the caller.
 */
#include "rawhttp.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <cstring>

namespace kserver {

// The four bytes of the blank line count too: "GET / HTTP/1.1\r\n\r\n" matches at i = 14 and gives
// 18.
int RawHttp::headLength(const char* data, int size)
{
    for (int i = 0; i + 3 < size; ++i) {
        if (data[i] == '\r' && data[i + 1] == '\n' && data[i + 2] == '\r' && data[i + 3] == '\n')
            return i + 4;
    }
    return 0;
}

bool RawHttp::parseHead(const QByteArray& head, RequestHead& out)
{
    // The split leaves a '\r' at the end of each line, and the trims below remove it.
    const QList<QByteArray> lines = head.split('\n');
    if (lines.isEmpty())
        return false;
    const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
    // A doubled space makes an empty fourth part, so such a request line is refused.
    if (requestLine.size() != 3 || !requestLine.at(2).startsWith("HTTP/1."))
        return false;
    out.method = requestLine.at(0);
    out.target = requestLine.at(1);
    const int q = out.target.indexOf('?');
    out.path = q < 0 ? out.target : out.target.left(q);
    out.query = q < 0 ? QByteArray() : out.target.mid(q + 1);
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        if (line.isEmpty())
            continue;
        const int colon = line.indexOf(':');
        // Catches a missing colon (-1) and an empty name (0). The fields read so far stay in
        // `out`, so use it only after true.
        if (colon <= 0)
            return false;
        out.headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }
    return true;
}

bool RawHttp::isGetOf(const char* data, int size, const char* path)
{
    const int pathLength = static_cast<int>(std::strlen(path));
    // The sizes are checked before the bytes are read, with one more for the byte after the path:
    // "/push" needs 4 + 5 + 1 = 10.
    if (size < 4 + pathLength + 1 || std::memcmp(data, "GET ", 4) != 0 ||
        std::memcmp(data + 4, path, static_cast<size_t>(pathLength)) != 0)
        return false;
    const char next = data[4 + pathLength];
    // Without this, "/pushes" would match "/push".
    return next == ' ' || next == '?';
}

const char* RawHttp::reasonPhrase(int status)
{
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 413:
            return "Payload Too Large";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        default:
            return "Error";
    }
}

QByteArray RawHttp::errorAnswer(int status, const QString& message, const QByteArray& traceId)
{
    // toJson gives UTF-8, so body.size() below is a byte count, as Content-Length needs.
    const QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("code"), status},
                                                      {QStringLiteral("msg"), message}})
                                .toJson(QJsonDocument::Compact);
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) +
           "\r\nContent-Type: application/json\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\nTrace-Id: " + traceId +
           "\r\nConnection: close\r\n\r\n" + body;
}

QByteArray RawHttp::newTraceId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toLatin1();
}

}  // namespace kserver
