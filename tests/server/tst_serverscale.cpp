// kpellix-server under many and slow connections: a thousand open push streams hold no
// request worker, slow request heads are cut off at the head deadline without starving
// anyone, and a body length that cannot be right is refused before any body is read.
#include "servertestsupport.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

using namespace servertest;

namespace {

QByteArray probeRequest(qint64 project, qint64 version)
{
    QByteArray text =
        "GET " + probePath(project, version).toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const auto headers = clientHeaders();
    for (auto it = headers.begin(); it != headers.end(); ++it)
        text += it.key().toUtf8() + ": " + it.value().toUtf8() + "\r\n";
    return text + "\r\n";
}

}  // namespace

class TestServerScale : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void thousandStreams();
    void slowHeadsDoNotStarve();
    void slowHeadAfterKeptAliveRequest();
    void idleKeptAliveConnectionsMakeRoom();
    void impossibleBodyLength_data();
    void impossibleBodyLength();
    void cleanupTestCase();

private:
    QString logText() const;

    QTemporaryDir m_data;
    QTemporaryDir m_logDir;
    ServerProcess m_server;
};

void TestServerScale::initTestCase()
{
    // A thousand streams and their client ends need more than the usual 1024 descriptors;
    // the server inherits this limit.
    rlimit limit{};
    QVERIFY(getrlimit(RLIMIT_NOFILE, &limit) == 0);
    if (limit.rlim_cur < 4096 && limit.rlim_max > limit.rlim_cur) {
        limit.rlim_cur = qMin<rlim_t>(limit.rlim_max, 8192);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    QVERIFY(getrlimit(RLIMIT_NOFILE, &limit) == 0);
    if (limit.rlim_cur < 2300)
        QSKIP("the descriptor limit is too low for a thousand streams");
    QVERIFY(copySample(m_data.path()));
    QVERIFY(m_server.start(m_data.path(),
                           {QStringLiteral("--rate-capacity"), QStringLiteral("100000"),
                            QStringLiteral("--header-timeout-ms"), QStringLiteral("3000"),
                            QStringLiteral("--max-body"), QStringLiteral("1000"),
                            // A thousand log lines would fill a pipe nobody reads.
                            QStringLiteral("--log"), m_logDir.filePath(QStringLiteral("log"))}));
}

QString TestServerScale::logText() const
{
    QFile file(m_logDir.filePath(QStringLiteral("log")));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

void TestServerScale::thousandStreams()
{
    constexpr int kStreams = 1000;
    std::vector<std::unique_ptr<RawConnection>> streams;
    const QByteArray request =
        "GET /api/v4/push?pids=60 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Accept: text/event-stream\r\n\r\n";
    for (int i = 0; i < kStreams; ++i) {
        streams.push_back(std::make_unique<RawConnection>(m_server.port()));
        QVERIFY2(streams.back()->isOpen(), qPrintable(QStringLiteral("stream %1").arg(i)));
        QVERIFY(streams.back()->send(request));
    }
    auto allHave = [&](const QByteArray& text) {
        QElapsedTimer timer;
        timer.start();
        for (auto& s : streams) {
            while (!s->received().contains(text) && timer.elapsed() < 30000) {
                if (!s->readSome(100))
                    return false;
            }
            if (!s->received().contains(text))
                return false;
        }
        return true;
    };
    QVERIFY(allHave(": subscribed 60\n\n"));

    // With every stream open, requests are still answered (the old server gave each stream
    // a worker of its 32, so the 33rd request waited for a stream to close, past the client's
    // read timeout). How fast they are answered is the probe benchmark's business.
    for (int i = 0; i < 100; ++i) {
        const Reply r = get(m_server.port(), probePath(60, 1), clientHeaders());
        QVERIFY2(r.answered, qPrintable(QStringLiteral("probe %1 was not answered").arg(i)));
        QCOMPARE(r.status, 200);
    }
    QCOMPARE(get(m_server.port(), QStringLiteral("/health")).status, 200);
    QCOMPARE(post(m_server.port(), idsPath(60, 1), idsBody({}), clientHeaders()).status, 200);

    QFile next(sampleDir() + QStringLiteral("/60/4.json.example"));
    QVERIFY(next.open(QIODevice::ReadOnly));
    const qint64 version = adminPublish(m_server.adminPort(), 60, next.readAll());
    QVERIFY(version > 3);
    QVERIFY(allHave("\\\"ver\\\":" + QByteArray::number(version)));
    // Each stream was greeted with version 3 and then got the new version, once.
    for (auto& s : streams) {
        QCOMPARE(s->received().count("event: pellix"), 2);
        QCOMPARE(s->received().count("\\\"ver\\\":3"), 1);
    }
}

void TestServerScale::slowHeadsDoNotStarve()
{
    // 32 clients (as many as there are workers) send their heads one byte every 2 s.
    constexpr int kSlow = 32;
    std::vector<std::unique_ptr<RawConnection>> slow;
    const QByteArray head = probeRequest(60, 1);
    for (int i = 0; i < kSlow; ++i) {
        slow.push_back(std::make_unique<RawConnection>(m_server.port()));
        QVERIFY(slow.back()->send(head.left(1)));
    }
    QElapsedTimer since;
    since.start();
    int sent = 1;
    bool allClosed = false;
    while (since.elapsed() < 9000 && !allClosed) {
        // Everyone else is served meanwhile.
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(get(m_server.port(), probePath(60, 1), clientHeaders()).status, 200);
        QVERIFY2(timer.elapsed() < 1000, qPrintable(QString::number(timer.elapsed())));
        if (since.elapsed() >= sent * 2000) {
            for (auto& s : slow)
                s->send(head.mid(sent, 1));
            ++sent;
        }
        allClosed = true;
        for (auto& s : slow) {
            if (s->readSome(0))
                allClosed = false;
        }
        QTest::qWait(100);
    }
    // The head deadline (3 s here) ends them with 408, long before their heads are done.
    QVERIFY(allClosed);
    QVERIFY2(since.elapsed() < 6000, qPrintable(QString::number(since.elapsed())));
    for (auto& s : slow)
        QVERIFY2(s->received().startsWith("HTTP/1.1 408 "), s->received().constData());
    // Logged with the trace id and the reason.
    QTRY_VERIFY(logText().contains(QRegularExpression(
        QStringLiteral(" - - 408 0 [0-9.]+ms [0-9a-f-]{36} \"request head not complete"))));
}

void TestServerScale::slowHeadAfterKeptAliveRequest()
{
    // The deadline holds for the next request on a kept-alive connection too: it starts
    // when the previous answer went out and allows the keep-alive time (5 s) first.
    RawConnection connection(m_server.port());
    const QByteArray head = probeRequest(60, 1);
    QVERIFY(connection.send(head));
    QTRY_VERIFY((connection.readSome(50), connection.received().contains("\"code\":0")));
    QElapsedTimer since;
    since.start();
    int sent = 0;
    bool open = true;
    while (open && since.elapsed() < 15000) {
        if (since.elapsed() >= sent * 1000 && sent < head.size())
            connection.send(head.mid(sent++, 1));
        open = connection.readSome(100);
    }
    QVERIFY(!open);
    QVERIFY2(since.elapsed() >= 5000 && since.elapsed() < 11000,
             qPrintable(QString::number(since.elapsed())));
}

void TestServerScale::idleKeptAliveConnectionsMakeRoom()
{
    // Four workers, four clients that keep their connections open after one request.
    ServerProcess small;
    QVERIFY(small.start(m_data.path(),
                        {QStringLiteral("--threads"), QStringLiteral("4"), QStringLiteral("--log"),
                         m_logDir.filePath(QStringLiteral("small.log"))}));
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(std::make_unique<RawConnection>(small.port()));
        QVERIFY(idle.back()->send(probeRequest(60, 1)));
        QTRY_VERIFY((idle.back()->readSome(20), idle.back()->received().contains("\"code\":0")));
    }
    // A fifth client does not wait for their keep-alive time (5 s) to run out.
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(get(small.port(), probePath(60, 1), clientHeaders()).status, 200);
    QVERIFY2(timer.elapsed() < 2000, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(small.stop());
}

void TestServerScale::impossibleBodyLength_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<int>("status");
    QTest::newRow("over the limit") << QByteArray("Content-Length: 1001") << 413;
    QTest::newRow("far over the limit") << QByteArray("Content-Length: 999999999999999") << 413;
    QTest::newRow("negative") << QByteArray("Content-Length: -1") << 400;
    QTest::newRow("not a number") << QByteArray("Content-Length: 12abc") << 400;
    // A chunked body would be read whole whatever its size.
    QTest::newRow("chunked") << QByteArray("Transfer-Encoding: chunked") << 411;
}

void TestServerScale::impossibleBodyLength()
{
    QFETCH(QByteArray, header);
    QFETCH(int, status);
    // Only the head is sent: the answer must not wait for a body.
    RawConnection connection(m_server.port());
    QByteArray head = "POST " + idsPath(60, 1).toUtf8() +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n"
                      "Client-Type: test\r\nClient-Ver: 1\r\n" +
                      header + "\r\n\r\n";
    QVERIFY(connection.send(head));
    QElapsedTimer timer;
    timer.start();
    bool open = true;
    while (open && !connection.received().contains("}") && timer.elapsed() < 4000)
        open = connection.readSome(50);
    QVERIFY2(timer.elapsed() < 2000, qPrintable(QString::number(timer.elapsed())));
    QVERIFY2(connection.received().startsWith("HTTP/1.1 " + QByteArray::number(status)),
             connection.received().constData());
    QVERIFY(connection.received().contains("\"code\":" + QByteArray::number(status)));
    // The connection is not used for more: the unread body must not pass for a request.
    QTRY_VERIFY(!connection.readSome(50));
    // A good request right after still works.
    QCOMPARE(post(m_server.port(), idsPath(60, 1), idsBody({}), clientHeaders()).status, 200);
}

void TestServerScale::cleanupTestCase()
{
    QVERIFY2(m_server.stop(), qPrintable(m_server.stderrText().right(4000)));
}

QTEST_GUILESS_MAIN(TestServerScale)
#include "tst_serverscale.moc"
