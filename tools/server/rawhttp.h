// The little HTTP/1.1 that the connection gate and the push streams speak themselves,
// outside the HTTP library: finding and reading a request head, and whole answers
// written straight to a socket.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

namespace kserver {

struct RequestHead
{
    QByteArray method;
    QByteArray target;                     // as sent: path and query
    QByteArray path;                       // target without the query
    QByteArray query;                      // after '?', still percent-encoded
    QMap<QByteArray, QByteArray> headers;  // names in lower case
    QByteArray header(const char* lowerName) const { return headers.value(lowerName); }
};

class RawHttp
{
public:
    // Length of the request head (through the empty line) in `data`, 0 when it is not
    // complete yet.
    static int headLength(const char* data, int size);
    // Request line and headers of a complete head; false when it is not HTTP/1.x.
    static bool parseHead(const QByteArray& head, RequestHead& out);
    // True when the head's request line is "GET <path>[?...]"; `data` may be incomplete.
    static bool isGetOf(const char* data, int size, const char* path);
    // A complete answer with a JSON error body {"code":status,"msg":...}; the
    // connection is closed after it.
    static QByteArray errorAnswer(int status, const QString& message, const QByteArray& traceId);
    static QByteArray newTraceId();
    static const char* reasonPhrase(int status);
};

}  // namespace kserver
