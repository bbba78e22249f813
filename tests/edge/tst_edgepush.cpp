// kpellix-host's push stream client against the real kpellix-server: a stream cut
// between two publishes still delivers both messages once each (the reconnect carries
// Last-Event-ID and the server replays), an error status gives one line and backoff,
// https through nginx (TLS, HTTP/2) works with the CA file and fails without it, and a
// bad --push URL is refused at start.
#include "kedgesupport.h"
#include "kmultiprocessfixture.h"
#include "knginxprocess.h"

#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

namespace {

// A TCP forwarder on 127.0.0.1 to a local port: cut() drops every open pair and refuses
// new connections (accepted and closed at once) until resume(). Main thread.
class KTcpForwarder : public QObject
{
public:
    explicit KTcpForwarder(int targetPort) : m_target(targetPort)
    {
        connect(&m_server, &QTcpServer::newConnection, this, &KTcpForwarder::accept);
    }
    bool listen() { return m_server.listen(QHostAddress::LocalHost, 0); }
    int port() const { return m_server.serverPort(); }
    int accepted() const { return m_accepted; }

    // Must run on the thread that owns the sockets. abort() closes at once and discards unsent
    // data, so nothing still buffered can slip through after the cut.
    void cut()
    {
        m_refusing = true;
        const auto pairs = m_pairs;
        m_pairs.clear();
        for (const auto& pair : pairs) {
            pair.first->abort();
            pair.second->abort();
            pair.first->deleteLater();
            pair.second->deleteLater();
        }
    }
    void resume() { m_refusing = false; }

private:
    // Pairs each new client with its own upstream socket. A pair that closes by itself stays in
    // m_pairs with its sockets alive, as children of the forwarder, so a later cut() still finds
    // valid pointers.
    void accept()
    {
        while (QTcpSocket* client = m_server.nextPendingConnection()) {
            // Counted before the refusal check, so attempts made while the forwarder is cut are
            // included.
            ++m_accepted;
            if (m_refusing) {
                client->abort();
                client->deleteLater();
                continue;
            }
            auto* upstream = new QTcpSocket(this);
            // The server owns the sockets it hands out; the new parent ties both ends of the pair
            // to the forwarder instead.
            client->setParent(this);
            m_pairs.append(qMakePair(client, upstream));
            connect(client, &QTcpSocket::readyRead, upstream,
                    [client, upstream]() { upstream->write(client->readAll()); });
            connect(upstream, &QTcpSocket::readyRead, client,
                    [client, upstream]() { client->write(upstream->readAll()); });
            // Passes on request bytes already waiting at the client when the upstream opens;
            // otherwise they could sit there until the client sent more.
            connect(upstream, &QTcpSocket::connected, upstream,
                    [client, upstream]() { upstream->write(client->readAll()); });
            // A close on either side reaches the other through disconnectFromHost(), which writes
            // out pending bytes first, unlike the abort() in cut().
            connect(upstream, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
            connect(client, &QTcpSocket::disconnected, upstream, &QTcpSocket::disconnectFromHost);
            // Connecting comes last, when all handlers are in place, so none of the signals can be
            // missed.
            upstream->connectToHost(QHostAddress::LocalHost, quint16(m_target));
        }
    }

    QTcpServer m_server;
    int m_target;
    int m_accepted = 0;
    bool m_refusing = false;
    QList<QPair<QTcpSocket*, QTcpSocket*>> m_pairs;
};

// A push stream on 127.0.0.1 that answers 200 and then sends `dataBytes` of "data:"
// lines that never end their event (no empty line), then stays silent. Main thread.
class KEndlessEventServer : public QObject
{
public:
    explicit KEndlessEventServer(qint64 dataBytes) : m_dataBytes(dataBytes)
    {
        connect(&m_server, &QTcpServer::newConnection, this, &KEndlessEventServer::accept);
    }
    bool listen() { return m_server.listen(QHostAddress::LocalHost, 0); }
    QString url() const
    {
        return QStringLiteral("http://127.0.0.1:%1/api/v4/push?pids=60").arg(m_server.serverPort());
    }
    int accepted() const { return m_accepted; }
    int closedByPeer() const { return m_closedByPeer; }

private:
    void accept()
    {
        while (QTcpSocket* client = m_server.nextPendingConnection()) {
            ++m_accepted;
            client->setParent(this);
            // This server does not close a stream itself, so a disconnect seen here means that the
            // client gave up.
            connect(client, &QTcpSocket::disconnected, this, [this, client]() {
                ++m_closedByPeer;
                client->deleteLater();
            });
            // The request is not read: any request gets the stream.
            client->write(
                "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                "Cache-Control: no-cache\r\n\r\n: subscribed 60\n");
            // One line is 6 + 1018 + 1 = 1025 bytes including its newline.
            const QByteArray line = "data: " + QByteArray(1018, 'x') + '\n';
            // Only whole lines are sent, so the total may pass m_dataBytes by less than one line:
            // 16 MiB takes 16369 lines, 16778225 bytes. write() only queues them; the event loop
            // has to run for them to leave.
            for (qint64 sent = 0; sent < m_dataBytes; sent += line.size()) {
                client->write(line);
            }
        }
    }

    QTcpServer m_server;
    qint64 m_dataBytes;
    int m_accepted = 0;
    int m_closedByPeer = 0;
};

// An HTTP proxy on 127.0.0.1 that serves CONNECT only (as libcurl uses it for https):
// answers "200 Connection established" and then carries the bytes both ways to the
// 127.0.0.1 port asked for. Main thread.
class KConnectProxy : public QObject
{
public:
    KConnectProxy()
    {
        connect(&m_server, &QTcpServer::newConnection, this, &KConnectProxy::accept);
    }
    bool listen() { return m_server.listen(QHostAddress::LocalHost, 0); }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }
    // Counts upstream connections that opened, not requests: a refused method or a port nobody
    // listens on adds nothing.
    int tunnels() const { return m_tunnels; }

private:
    void accept()
    {
        while (QTcpSocket* client = m_server.nextPendingConnection()) {
            client->setParent(this);
            connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
            // The request head may come in several pieces, so it is gathered in a property of the
            // socket until its blank line is there. After that the socket is marked as a tunnel
            // and this handler leaves its bytes alone.
            connect(client, &QTcpSocket::readyRead, this, [this, client]() {
                if (client->property("tunnel").toBool()) {
                    return;  // the tunnel's own handler carries the bytes
                }
                const QByteArray request =
                    client->property("request").toByteArray() + client->readAll();
                client->setProperty("request", request);
                const int end = request.indexOf("\r\n\r\n");
                if (end < 0) {
                    return;
                }
                // "CONNECT 127.0.0.1:443 HTTP/1.1"
                const QList<QByteArray> words = request.left(request.indexOf("\r\n")).split(' ');
                const int port = words.value(1).mid(words.value(1).lastIndexOf(':') + 1).toInt();
                if (words.value(0) != "CONNECT" || port <= 0) {
                    client->write("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
                    client->disconnectFromHost();
                    return;
                }
                // Bytes behind the blank line already belong to the tunnel and must reach the
                // upstream; the 4 skips the "\r\n\r\n" itself.
                const QByteArray early = request.mid(end + 4);
                // Set before the upstream connects: bytes arriving in between stay unread in the
                // client's buffer instead of being added to the request and parsed again.
                client->setProperty("tunnel", true);
                // As a child of the client socket, the upstream is deleted together with it.
                auto* upstream = new QTcpSocket(client);
                // Success is reported only once the upstream is open. The held-back bytes go
                // first, then the relay handlers take over, which keeps the byte order.
                connect(upstream, &QTcpSocket::connected, this, [this, client, upstream, early]() {
                    ++m_tunnels;
                    client->write("HTTP/1.1 200 Connection established\r\n\r\n");
                    upstream->write(early + client->readAll());
                    connect(client, &QTcpSocket::readyRead, upstream,
                            [client, upstream]() { upstream->write(client->readAll()); });
                    connect(upstream, &QTcpSocket::readyRead, client,
                            [client, upstream]() { client->write(upstream->readAll()); });
                });
                connect(upstream, &QTcpSocket::disconnected, client,
                        &QTcpSocket::disconnectFromHost);
                connect(client, &QTcpSocket::disconnected, upstream,
                        &QTcpSocket::disconnectFromHost);
                upstream->connectToHost(QHostAddress::LocalHost, quint16(port));
            });
        }
    }

    QTcpServer m_server;
    int m_tunnels = 0;
};

// Message id of every "push message: {...}" line, in order.
QList<qint64> pushedIds(const KHostProcess& host)
{
    QList<qint64> ids;
    for (const KHostLine& line : host.linesWith(QStringLiteral("push message: "))) {
        // Everything from the first brace to the end of the line must be the JSON document; the
        // text before it is dropped.
        const QString json = line.text.mid(line.text.indexOf(QLatin1Char('{')));
        ids.append(qint64(QJsonDocument::fromJson(json.toUtf8())
                              .object()
                              .value(QStringLiteral("id"))
                              .toDouble()));
    }
    return ids;
}

// `base` must come without a trailing slash, since the path brings its own.
QString pushUrl(const QString& base)
{
    return base + QStringLiteral("/api/v4/push?pids=60");
}

}  // namespace

// Each test starts a real host process and judges the stream by the lines the host prints, and
// often by the server's log or the stored version too. The forwarder, the endless stream and the
// proxy live on the test's thread and move bytes only while its event loop runs, so waits have to
// be QTRY macros or qWait(), not a blocking sleep.
class tst_EdgePush : public QObject
{
    Q_OBJECT
private slots:
    void cleanup();
    void streamCutBetweenPublishesDeliversBothOnce();
    void errorStatusGivesOneLineAndBackoff();
    void httpsThroughNginx_data();
    void httpsThroughNginx();
    void badPushUrlIsRefused_data();
    void badPushUrlIsRefused();
    void endlessEventIsDropped();
    void errorStatusThroughAProxyTunnel();
    void streamThroughAProxyTunnel();

private:
    bool startHost(const QString& serverUrl, const QString& push);

    // Members rather than locals, so that cleanup() can end the processes when a failed check
    // leaves the test function early.
    std::unique_ptr<KServerProcess> m_server;
    std::unique_ptr<QTemporaryDir> m_home;
    std::unique_ptr<KHostProcess> m_host;
};

// Runs after every test function and every data row. The host goes first, while its server and
// home still exist, and the home directory goes last because the host works in it. Locals of the
// test, such as nginx or a proxy, are already gone by then.
void tst_EdgePush::cleanup()
{
    m_host.reset();
    m_server.reset();
    m_home.reset();
}

// Prepares a fresh home and starts a host with both URLs. Tests that need a CA file or a proxy do
// these steps themselves, because those settings are written between preparing the home and
// starting the host.
bool tst_EdgePush::startHost(const QString& serverUrl, const QString& push)
{
    m_home = std::make_unique<QTemporaryDir>();
    // A long interval: only the push stream makes the host ask again.
    if (!m_home->isValid() || !kedge::initHome(m_home->path(), serverUrl, 3600)) {
        return false;
    }
    m_host = std::make_unique<KHostProcess>(
        m_home->path(), QStringLiteral("A"),
        QStringList{QStringLiteral("--run-for"), QStringLiteral("60"), QStringLiteral("--push"),
                    push});
    return m_host->start();
}

void tst_EdgePush::streamCutBetweenPublishesDeliversBothOnce()
{
    m_server = std::make_unique<KServerProcess>();
    QVERIFY(kmp::startServer(*m_server));
    KTcpForwarder forwarder(m_server->port());
    QVERIFY(forwarder.listen());
    // Only the push URL leads through the forwarder. Version requests and downloads go straight to
    // the server, so the cut touches nothing but the stream.
    QVERIFY(startHost(m_server->baseUrl(),
                      pushUrl(QStringLiteral("http://127.0.0.1:%1").arg(forwarder.port()))));
    QTRY_VERIFY_WITH_TIMEOUT(m_host->count(QStringLiteral("push stream subscribed: 60")) == 1,
                             20000);

    // The stream is greeted with the current version (the host holds it: nothing to do).
    QTRY_VERIFY_WITH_TIMEOUT(pushedIds(*m_host).size() == 1, 20000);
    QCOMPARE(kmp::publishSample(*m_server, 2), 2);
    QTRY_VERIFY_WITH_TIMEOUT(pushedIds(*m_host).size() == 2, 20000);

    // The stream goes down and stays down while the next version is published.
    forwarder.cut();
    // Waits until the host has noticed the loss, so that version 3 is certainly published while
    // there is no stream.
    QTRY_VERIFY_WITH_TIMEOUT(m_host->count(QStringLiteral("push stream: connection to")) == 1,
                             10000);
    QCOMPARE(kmp::publishSample(*m_server, 3), 3);
    // Leaves time for reconnects, which the forwarder closes; the count must stay at 2, or the
    // message found a way around the cut.
    QTest::qWait(1000);
    QCOMPARE(pushedIds(*m_host).size(), 2);
    forwarder.resume();

    QTRY_VERIFY_WITH_TIMEOUT(m_host->count(QStringLiteral("push stream subscribed: 60")) == 2,
                             20000);
    // Waits for at least 3, not exactly 3, so that a duplicate is caught by the exact comparison
    // after the pause instead of running this wait into its timeout.
    QTRY_VERIFY_WITH_TIMEOUT(pushedIds(*m_host).size() >= 3, 10000);
    // Nothing more arrives: each message exactly once.
    QTest::qWait(1000);
    const QList<qint64> ids = pushedIds(*m_host);
    QCOMPARE(ids.size(), 3);
    // An id of 0 would mean an unreadable message. Neighbouring ids must differ, since a repeat
    // after the reconnect would show the same id twice in a row.
    QVERIFY2(ids.at(0) != ids.at(1) && ids.at(1) != ids.at(2) && ids.at(0) > 0 && ids.at(1) > 0 &&
                 ids.at(2) > 0,
             qPrintable(m_host->allText()));
    // The versions in the text show which message each one is: the greeting, the live publish and
    // the one replayed after the reconnect.
    const QStringList messages = [this] {
        QStringList texts;
        for (const KHostLine& line : m_host->linesWith(QStringLiteral("push message: "))) {
            texts.append(line.text);
        }
        return texts;
    }();
    QVERIFY2(messages.at(0).contains(QStringLiteral("\"ver\":1")), qPrintable(messages.at(0)));
    QVERIFY2(messages.at(1).contains(QStringLiteral("\"ver\":2")), qPrintable(messages.at(1)));
    QVERIFY2(messages.at(2).contains(QStringLiteral("\"ver\":3")), qPrintable(messages.at(2)));
    // The replayed message drove the download of version 3.
    QTRY_VERIFY_WITH_TIMEOUT(kmp::storedVersion(m_home->path()) == QStringLiteral("3"), 20000);
}

void tst_EdgePush::errorStatusGivesOneLineAndBackoff()
{
    m_server = std::make_unique<KServerProcess>();
    QVERIFY(kmp::startServer(*m_server));
    // Armed before the host starts, so its very first push request is refused. The count of 1000
    // is far more than the attempts made here, so the fault does not run out during the test.
    QCOMPARE(
        m_server->adminPost(QStringLiteral("/admin/faults"),
                            R"({"endpoint":"push","mode":"status","status":403,"count":1000})"),
        200);
    QVERIFY(startHost(m_server->baseUrl(), pushUrl(m_server->baseUrl())));
    QTRY_VERIFY_WITH_TIMEOUT(m_host->count(QStringLiteral("answered HTTP 403")) == 1, 20000);
    // The attempts are counted in the server's log, because the host prints its line only once
    // however often it tries.
    const auto pushRequests = [this] {
        return m_server->requestLog().filter(QStringLiteral(" GET /api/v4/push 403 ")).size();
    };
    // Taken after the first refusal was printed, so only retries within the following wait are
    // counted.
    const int first = pushRequests();
    // Pauses of at most 0.5, 1, 2, 4 and 8 s: a handful of attempts in 8 s, where a fixed
    // half-second retry would make 16.
    QTest::qWait(8000);
    const int attempts = pushRequests() - first;
    // The lower bound shows that the host keeps trying; the upper one lies well below the 16
    // attempts of a fixed half-second pause.
    QVERIFY2(attempts >= 2 && attempts <= 10, qPrintable(QString::number(attempts)));
    QCOMPARE(m_host->count(QStringLiteral("answered HTTP 403")), 1);
    QCOMPARE(m_host->count(QStringLiteral("push stream subscribed")), 0);
}

void tst_EdgePush::httpsThroughNginx_data()
{
    QTest::addColumn<bool>("withCaFile");
    QTest::newRow("with the CA file") << true;
    QTest::newRow("without the CA file") << false;
}

void tst_EdgePush::httpsThroughNginx()
{
    QFETCH(bool, withCaFile);
    if (KNginxProcess::binary().isEmpty()) {
        QSKIP("nginx is not installed (scripts/install-deps.sh installs it)");
    }
    m_server = std::make_unique<KServerProcess>();
    QVERIFY(kmp::startServer(*m_server));
    KNginxProcess nginx;
    // nginx fronts the push path only. The host's other requests use the server's plain URL, so a
    // failed certificate check affects the stream alone.
    nginx.addProxyLocation(QStringLiteral("/api/v4/push"), {m_server->port()});
    QVERIFY2(nginx.start(), qPrintable(nginx.errorText()));

    m_home = std::make_unique<QTemporaryDir>();
    QVERIFY(m_home->isValid());
    QVERIFY(kedge::initHome(m_home->path(), m_server->baseUrl(), 3600));
    // The setting is written before the host starts, so that it is there for the first connection.
    if (withCaFile) {
        QVERIFY(kedge::setNetwork(m_home->path(), {{QStringLiteral("caFile"), nginx.caFile()}}));
    }
    m_host = std::make_unique<KHostProcess>(
        m_home->path(), QStringLiteral("A"),
        QStringList{QStringLiteral("--run-for"), QStringLiteral("60"), QStringLiteral("--push"),
                    pushUrl(nginx.baseUrl())});
    QVERIFY(m_host->start());
    if (withCaFile) {
        QTRY_VERIFY_WITH_TIMEOUT(m_host->count(QStringLiteral("push stream subscribed: 60")) == 1,
                                 20000);
        // The greeting (version 1), then the publish.
        QTRY_VERIFY_WITH_TIMEOUT(pushedIds(*m_host).size() == 1, 20000);
        QCOMPARE(kmp::publishSample(*m_server, 2), 2);
        QTRY_VERIFY_WITH_TIMEOUT(pushedIds(*m_host).size() == 2, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(kmp::storedVersion(m_home->path()) == QStringLiteral("2"), 20000);
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(m_host->count(QStringLiteral("push stream: cannot reach")) == 1,
                                 20000);
        const QString line =
            m_host->linesWith(QStringLiteral("push stream: cannot reach")).first().text;
        // The word "certificate" tells a failed verification from other reasons for not reaching
        // the server, such as a refused connection.
        QVERIFY2(line.contains(QStringLiteral("certificate"), Qt::CaseInsensitive),
                 qPrintable(line));
        // Gives retries time to fail as well; the message must still be there only once.
        QTest::qWait(2000);
        QCOMPARE(m_host->count(QStringLiteral("push stream: cannot reach")), 1);
        QCOMPARE(m_host->count(QStringLiteral("push stream subscribed")), 0);
    }
}

void tst_EdgePush::badPushUrlIsRefused_data()
{
    QTest::addColumn<QString>("url");
    QTest::newRow("relative") << QStringLiteral("api/v4/push?pids=60");
    QTest::newRow("no scheme") << QStringLiteral("127.0.0.1:8080/api/v4/push?pids=60");
    QTest::newRow("ftp") << QStringLiteral("ftp://127.0.0.1/api/v4/push?pids=60");
    QTest::newRow("no host") << QStringLiteral("http:///api/v4/push?pids=60");
    QTest::newRow("empty") << QString();
}

// Runs the binary directly on a home that was never initialised, since the refusal has to come
// before the host starts its work.
void tst_EdgePush::badPushUrlIsRefused()
{
    QFETCH(QString, url);
    QTemporaryDir home;
    QVERIFY(home.isValid());
    QProcess host;
    host.start(kmp::binary(QStringLiteral("kpellix-host")),
               {QStringLiteral("--home"), home.path(), QStringLiteral("run"),
                QStringLiteral("--run-for"), QStringLiteral("30"), QStringLiteral("--push"), url});
    // The limit of 20 s is shorter than the 30 s given to --run-for, so a host that accepted the
    // URL and kept running fails here.
    QVERIFY(host.waitForFinished(20000));
    // Checked before the exit code, which has no meaning after a crash.
    QCOMPARE(host.exitStatus(), QProcess::NormalExit);
    QCOMPARE(host.exitCode(), 2);
    const QString output =
        QString::fromUtf8(host.readAllStandardOutput() + host.readAllStandardError());
    QVERIFY2(output.contains(QStringLiteral("--push expects an http or https URL with a host")),
             qPrintable(output));
    QVERIFY2(!output.contains(QStringLiteral("host started")), qPrintable(output));
}

void tst_EdgePush::endlessEventIsDropped()
{
    // 16 MiB of data lines in one event that never ends: the client gives the connection
    // up instead of gathering the event without bound (then reconnects with backoff).
    KEndlessEventServer stream(16ll * 1024 * 1024);
    QVERIFY(stream.listen());
    // The service URL points at another port than the stream, so the host's ordinary requests are
    // not counted as stream connections.
    QVERIFY(startHost(QStringLiteral("http://127.0.0.1:9"), stream.url()));
    QTRY_VERIFY_WITH_TIMEOUT(m_host->count(QStringLiteral("push stream: connected to")) >= 1,
                             20000);
    // The stream server goes silent but never hangs up, so this close can only come from the
    // client.
    QTRY_VERIFY_WITH_TIMEOUT(stream.closedByPeer() >= 1, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(m_host->count(QStringLiteral("push stream: connection to")) >= 1,
                             10000);
    // An event is complete only at its empty line, so none of the data may show up as a message.
    QCOMPARE(m_host->count(QStringLiteral("push message: ")), 0);
}

void tst_EdgePush::errorStatusThroughAProxyTunnel()
{
    // https through network.proxy: libcurl opens a CONNECT tunnel, whose own "200
    // Connection established" is not the push stream's answer. The service's 403 behind
    // it is what counts: one "answered HTTP 403" line, never "connected".
    if (KNginxProcess::binary().isEmpty()) {
        QSKIP("nginx is not installed (scripts/install-deps.sh installs it)");
    }
    m_server = std::make_unique<KServerProcess>();
    QVERIFY(kmp::startServer(*m_server));
    QCOMPARE(
        m_server->adminPost(QStringLiteral("/admin/faults"),
                            R"({"endpoint":"push","mode":"status","status":403,"count":1000})"),
        200);
    KNginxProcess nginx;
    nginx.addProxyLocation(QStringLiteral("/api/v4/push"), {m_server->port()});
    QVERIFY2(nginx.start(), qPrintable(nginx.errorText()));
    KConnectProxy proxy;
    QVERIFY(proxy.listen());

    m_home = std::make_unique<QTemporaryDir>();
    QVERIFY(m_home->isValid());
    QVERIFY(kedge::initHome(m_home->path(), m_server->baseUrl(), 3600));
    // The proxy needs the CA file beside it: the tunnel only carries bytes, and TLS is still
    // checked between the host and nginx.
    QVERIFY(kedge::setNetwork(m_home->path(), {{QStringLiteral("caFile"), nginx.caFile()},
                                               {QStringLiteral("proxy"), proxy.url()}}));
    m_host = std::make_unique<KHostProcess>(
        m_home->path(), QStringLiteral("A"),
        QStringList{QStringLiteral("--run-for"), QStringLiteral("60"), QStringLiteral("--push"),
                    pushUrl(nginx.baseUrl())});
    QVERIFY(m_host->start());
    // Three attempts through the tunnel (pauses of at most 0.5 and 1 s between them).
    QTRY_VERIFY2_WITH_TIMEOUT(proxy.tunnels() >= 3, qPrintable(m_host->allText()), 30000);
    // Polled, since a tunnel is counted when it opens, which is before the 403 has come back
    // through it.
    QTRY_VERIFY2_WITH_TIMEOUT(m_host->count(QStringLiteral("answered HTTP 403")) == 1,
                              qPrintable(m_host->allText()), 10000);
    // Either line would mean that the proxy's own 200 was taken for an opened stream.
    QCOMPARE(m_host->count(QStringLiteral("push stream: connected to")), 0);
    QCOMPARE(m_host->count(QStringLiteral("push stream: connection to")), 0);
}

void tst_EdgePush::streamThroughAProxyTunnel()
{
    // The same tunnel with a service that answers: the stream opens once and delivers.
    if (KNginxProcess::binary().isEmpty()) {
        QSKIP("nginx is not installed (scripts/install-deps.sh installs it)");
    }
    m_server = std::make_unique<KServerProcess>();
    QVERIFY(kmp::startServer(*m_server));
    KNginxProcess nginx;
    nginx.addProxyLocation(QStringLiteral("/api/v4/push"), {m_server->port()});
    QVERIFY2(nginx.start(), qPrintable(nginx.errorText()));
    KConnectProxy proxy;
    QVERIFY(proxy.listen());

    m_home = std::make_unique<QTemporaryDir>();
    QVERIFY(m_home->isValid());
    QVERIFY(kedge::initHome(m_home->path(), m_server->baseUrl(), 3600));
    QVERIFY(kedge::setNetwork(m_home->path(), {{QStringLiteral("caFile"), nginx.caFile()},
                                               {QStringLiteral("proxy"), proxy.url()}}));
    m_host = std::make_unique<KHostProcess>(
        m_home->path(), QStringLiteral("A"),
        QStringList{QStringLiteral("--run-for"), QStringLiteral("60"), QStringLiteral("--push"),
                    pushUrl(nginx.baseUrl())});
    QVERIFY(m_host->start());
    QTRY_VERIFY2_WITH_TIMEOUT(m_host->count(QStringLiteral("push stream subscribed: 60")) == 1,
                              qPrintable(m_host->allText()), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(pushedIds(*m_host).size() == 1, 20000);  // the greeting
    // Published after the greeting has arrived, so the second message shows that the open tunnel
    // carries later events too.
    QCOMPARE(kmp::publishSample(*m_server, 2), 2);
    QTRY_VERIFY_WITH_TIMEOUT(pushedIds(*m_host).size() == 2, 20000);
    QVERIFY(proxy.tunnels() >= 1);
    // Exactly one: a second line would come from counting the proxy's 200 as well, or from a
    // stream that dropped and was opened again.
    QCOMPARE(m_host->count(QStringLiteral("push stream: connected to")), 1);
}

QTEST_GUILESS_MAIN(tst_EdgePush)
#include "tst_edgepush.moc"
