// An event-driven HTTP/1.1 server: a few event loops (one thread each) share the
// connections, accepted on the first loop and handed out in turn. Every connection,
// push streams included, follows one model (HttpConnection) within HttpLimits. The
// handler runs on the loop that owns the connection, so it must not block; waits it
// asks for (HttpResponse::delayMs) are timers. start/stop from one controlling thread.
#pragma once

#include "httplimits.h"
#include "httpserverstate.h"

#include <QString>

#include <memory>

namespace kserver {

class PushHub;
class RequestLog;

class HttpServer
{
public:
    HttpServer(const HttpLimits& limits, int loops, HttpServerState::Handler handler,
               HttpServerState::Logger logger, RequestLog& log);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Streams get the hub's announcements; call before start(). The hub's wake-up is
    // taken over.
    void attachHub(PushHub& hub);
    // Binds and listens; port 0 picks a free port (see port()).
    bool listen(const QString& host, int port, QString& error);
    int port() const;
    bool start(QString& error);
    // Closes the listener and every connection (streams see their body end), joins.
    void stop();

    int openConnections() const;
    int openStreams() const;
    const HttpLimits& limits() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

}  // namespace kserver
