// HTTP(S) server for the wire tests, run by cpp-httplib on its own threads on 127.0.0.1
// (port chosen by the system). It records every request and answers with a reply the
// test sets beforehand; a reply can also be held back until the test lets it go.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace httplib {
class Server;
}

struct KWireRecordedRequest
{
    QString method;
    QString path;
    QList<QPair<QString, QString>> query;  // decoded, sorted by name
    QMap<QString, QString> headers;        // names as sent
    QByteArray body;
};

struct KWireReply
{
    int status = 200;
    QList<QPair<QString, QString>> headers;
    QByteArray body;
    // Holds the answer until release() (or the server's stop).
    bool hold = false;
};

class KWireTestServer
{
public:
    KWireTestServer();
    // HTTPS with the given PEM certificate and key.
    KWireTestServer(const QString& certFile, const QString& keyFile);
    ~KWireTestServer();

    // Starts listening; false when the server could not bind.
    bool start();
    void stop();

    int port() const { return m_port; }
    QString baseUrl() const;

    // The reply to every path, or to one path.
    void setReply(const KWireReply& reply);
    void setReply(const QString& path, const KWireReply& reply);
    // Lets held replies go.
    void release();

    QList<KWireRecordedRequest> requests() const;
    int requestCount() const;
    // Held requests waiting for release().
    int heldCount() const;
    void clearRequests();

private:
    void install();

    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    bool m_https = false;
    int m_port = 0;

    mutable std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_releaseAll = false;
    int m_held = 0;
    KWireReply m_defaultReply;
    QMap<QString, KWireReply> m_replies;
    QList<KWireRecordedRequest> m_requests;
};

// A listening socket on 127.0.0.1 that never accepts: connections complete in the
// kernel and then hear nothing.
class KSilentListener
{
public:
    KSilentListener();
    ~KSilentListener();
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

// A port on 127.0.0.1 with nothing listening (bound once, then closed).
int closedLocalPort();
