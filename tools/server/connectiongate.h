// Accepts the public connections on one event-loop thread and holds each one, without
// a worker, until its first request head is complete: then a push request goes to the
// push-stream loop and everything else to the request workers. A connection whose head
// is not complete within the head deadline (slow or silent clients) is answered 408 and
// closed, so slow clients can never take the workers from others. Every accepted
// connection gets TCP_NODELAY: answers are written in more than one piece, and with
// Nagle's algorithm the second piece waited for the peer's delayed ACK (~40 ms on each
// kept-alive request).
#pragma once

#include <QString>

#include <chrono>
#include <thread>
#include <unordered_map>

namespace kserver {

class ConnectionWorkers;
class PushStreams;
class RequestLog;

class ConnectionGate
{
public:
    ConnectionGate(ConnectionWorkers& workers, PushStreams& streams, RequestLog& log,
                   int headTimeoutMs);
    ~ConnectionGate();
    ConnectionGate(const ConnectionGate&) = delete;
    ConnectionGate& operator=(const ConnectionGate&) = delete;

    // Binds and listens; port 0 picks a free port (see port()).
    bool listen(const QString& host, int port, QString& error);
    int port() const { return m_port; }
    bool start(QString& error);
    // Closes the listener and the connections still waiting for their head.
    void stop();

    // The client address of a connected socket in text form.
    static QString peerAddress(int fd);

private:
    struct Waiting
    {
        QString client;
        std::chrono::steady_clock::time_point accepted;
    };
    void run();
    void acceptAll();
    void examine(int fd);
    void expire();
    void forget(int fd);

    ConnectionWorkers& m_workers;
    PushStreams& m_streams;
    RequestLog& m_log;
    const std::chrono::milliseconds m_headTimeout;
    int m_listen = -1;
    int m_port = 0;
    int m_epoll = -1;
    int m_wake = -1;
    bool m_acceptPaused = false;
    std::chrono::steady_clock::time_point m_resumeAccept;
    std::thread m_thread;
    std::unordered_map<int, Waiting> m_waiting;  // loop thread only
};

}  // namespace kserver
