// The bounds every connection of an HttpServer lives within, from accept to close.
#pragma once

#include <QtGlobal>

namespace kserver {

struct HttpLimits
{
    // A request head must be complete this long after the connection opened (or after
    // the keep-alive time that follows an answer); its body gets this plus what it needs
    // at minBodyBytesPerSecond.
    int headTimeoutMs = 10000;
    int minBodyBytesPerSecond = 16 * 1024;
    // A kept-alive connection with no new request this long is closed.
    int keepAliveMs = 5000;
    // Request line plus header lines, in bytes and in lines (431 beyond).
    int maxHeadBytes = 32 * 1024;
    int maxHeadLines = 100;
    qint64 maxBodyBytes = 65536;
    // Open connections in total and from one client address; 0 = from the descriptor
    // limit. Push streams may take all but an eighth of either, which stays for requests.
    int maxConnections = 0;
    int maxPerAddress = 5000;
    // After an error answer the rest of the request is read and dropped this long, so the
    // client sees the answer instead of a reset.
    int lingerMs = 1000;
    // An answer the client does not take within this is dropped with its connection.
    int writeTimeoutMs = 30000;
};

}  // namespace kserver
