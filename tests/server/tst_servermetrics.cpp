// The /metrics page of kpellix-server's admin side: the Prometheus text format as
// promtool reads it, and counts that follow the requests actually made.
#include "servertestsupport.h"

#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace servertest;

namespace {

// The value of one sample line ("name{labels} value"), -1 when absent.
double sample(const QByteArray& text, const QString& series)
{
    for (const QByteArray& line : text.split('\n')) {
        // The space after the series demands a full match of name and labels, so a series whose
        // name merely begins the same way is not taken. Labels must be written in the order the
        // server prints them.
        if (line.startsWith(series.toUtf8() + ' '))
            return line.mid(series.toUtf8().size() + 1).toDouble();
    }
    return -1;
}

// A push stream held open by hand until the object goes.
class Stream
{
public:
    // Connects and sends the request at once. A failure is not reported here: it leaves m_fd at
    // -1, and greeted() then returns false.
    explicit Stream(int port)
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const QByteArray request = "GET /api/v4/push?pids=60 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        // The send runs only after a successful connect. MSG_NOSIGNAL turns a closed peer into an
        // error return instead of a SIGPIPE that would end the test program, and a partial send
        // counts as failure.
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::send(m_fd, request.constData(), static_cast<size_t>(request.size()), MSG_NOSIGNAL) !=
                request.size()) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    // Closing the socket is what ends the stream for the server, so the scope of the object
    // decides how long it is counted as open.
    ~Stream()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // A copy would hold the same descriptor, and the second destructor would close it again,
    // perhaps after the number had been reused.
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    bool greeted()
    {
        char buffer[4096];
        pollfd p{m_fd, POLLIN, 0};
        // Bytes are collected across reads because the marker may arrive split in two. The 5000 ms
        // apply to each wait for data, not to the whole call, and a second call returns at once
        // when the marker was already seen.
        while (m_fd >= 0 && !m_received.contains(": subscribed") && poll(&p, 1, 5000) > 0) {
            const ssize_t n = recv(m_fd, buffer, sizeof(buffer), 0);
            if (n <= 0)
                break;
            m_received.append(buffer, static_cast<int>(n));
        }
        return m_received.contains(": subscribed");
    }

private:
    int m_fd = -1;
    QByteArray m_received;
};

}  // namespace

// The test functions share one server, and its counters keep growing from one function to the
// next. Tests therefore compare a scrape before with a scrape after and do not expect absolute
// counts.
class TestServerMetrics : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void formatPassesPromtool();
    void countsFollowRequests_data();
    void countsFollowRequests();
    void gauges();
    void cleanupTestCase();

private:
    // Returns an empty page when the status or content type is wrong. Lookups in it give -1, so a
    // broken page shows up as missing series.
    QByteArray scrape();

    QTemporaryDir m_data;
    ServerProcess m_server;
};

void TestServerMetrics::initTestCase()
{
    QVERIFY(copySample(m_data.path()));
    QVERIFY(m_server.start(
        m_data.path(), {QStringLiteral("--rate-capacity"), QStringLiteral("100000"),
                        QStringLiteral("--log"), m_data.filePath(QStringLiteral("server.log"))}));
}

QByteArray TestServerMetrics::scrape()
{
    const Reply reply = get(m_server.adminPort(), QStringLiteral("/metrics"));
    if (reply.status != 200 || !reply.header(QStringLiteral("Content-Type"))
                                    .startsWith(QStringLiteral("text/plain; version=0.0.4")))
        return QByteArray();
    return reply.body;
}

void TestServerMetrics::formatPassesPromtool()
{
    // Something in every family: answers of several endpoints and statuses, a publish,
    // a stream, a cached payload.
    QCOMPARE(get(m_server.port(), probePath(60, 1), clientHeaders()).status, 200);
    QCOMPARE(get(m_server.port(), probePath(60, 1, "wrong"), clientHeaders()).status, 403);
    QCOMPARE(post(m_server.port(), idsPath(60, 1), idsBody({}), clientHeaders()).status, 200);
    QCOMPARE(get(m_server.port(), QStringLiteral("/download/60/full/1")).status, 200);
    QCOMPARE(get(m_server.port(), QStringLiteral("/nothing/here")).status, 404);
    QVERIFY(adminPublish(m_server.adminPort(), 60, sampleSource(3)) > 0);
    // Stays alive until the function ends, so the stream is still open when the page is scraped.
    Stream stream(m_server.port());
    QVERIFY(stream.greeted());

    const QByteArray text = scrape();
    QVERIFY(!text.isEmpty());
    const QString promtool = QStandardPaths::findExecutable(QStringLiteral("promtool"));
    if (promtool.isEmpty())
        QFAIL("promtool is missing (Debian package prometheus, see scripts/install-deps.sh)");
    QProcess check;
    check.start(promtool, {QStringLiteral("check"), QStringLiteral("metrics")});
    QVERIFY(check.waitForStarted());
    check.write(text);
    // promtool reads the page from standard input until its end; without closing the channel it
    // would keep waiting and the check would time out.
    check.closeWriteChannel();
    QVERIFY(check.waitForFinished(30000));
    const QByteArray said = check.readAllStandardOutput() + check.readAllStandardError();
    // The page is added to promtool's output, so a failure shows the complaint beside the text
    // that caused it.
    QVERIFY2(check.exitStatus() == QProcess::NormalExit && check.exitCode() == 0,
             (said + "\n" + text).constData());
}

void TestServerMetrics::countsFollowRequests_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("endpoint");
    QTest::addColumn<int>("status");
    QTest::newRow("probe") << "GET" << probePath(60, 1) << "probe" << 200;
    QTest::newRow("probe, wrong skv") << "GET" << probePath(60, 1, "x") << "probe" << 403;
    QTest::newRow("ids") << "POST" << idsPath(60, 1) << "ids" << 200;
    // A project that does not exist is still counted under the endpoint its path belongs to, with
    // the status 404.
    QTest::newRow("unknown project") << "GET" << probePath(999, 1) << "probe" << 404;
    QTest::newRow("health") << "GET"
                            << "/health"
                            << "health" << 200;
    QTest::newRow("full") << "GET"
                          << "/download/60/full/1"
                          << "full" << 200;
}

void TestServerMetrics::countsFollowRequests()
{
    QFETCH(QString, method);
    QFETCH(QString, path);
    QFETCH(QString, endpoint);
    QFETCH(int, status);
    const QString requests =
        QStringLiteral("kpellix_http_requests_total{endpoint=\"%1\",status=\"%2\"}")
            .arg(endpoint)
            .arg(status);
    const QString errors =
        QStringLiteral("kpellix_http_request_errors_total{endpoint=\"%1\",status=\"%2\"}")
            .arg(endpoint)
            .arg(status);
    const QString count =
        QStringLiteral("kpellix_http_request_duration_seconds_count{endpoint=\"%1\"}")
            .arg(endpoint);
    const QByteArray before = scrape();
    constexpr int kTimes = 3;
    for (int i = 0; i < kTimes; ++i) {
        const Reply r = method == QLatin1String("GET")
                            ? get(m_server.port(), path, clientHeaders())
                            : post(m_server.port(), path, idsBody({}), clientHeaders());
        QCOMPARE(r.status, status);
    }
    const QByteArray after = scrape();
    // A series not yet printed reads as -1 and is raised to 0. With three first requests the
    // difference is then 3 - 0 = 3; without the clamp it would be 3 - (-1) = 4.
    QCOMPARE(qMax(0.0, sample(after, requests)) - qMax(0.0, sample(before, requests)),
             double(kTimes));
    // A status below 400 must leave the error series alone. If it is absent from both scrapes,
    // both sides clamp to 0 and the difference is 0.
    QCOMPARE(qMax(0.0, sample(after, errors)) - qMax(0.0, sample(before, errors)),
             status >= 400 ? double(kTimes) : 0.0);
    // The duration count has no status label, so it covers the endpoint as a whole. The later
    // value is not clamped, so a missing series fails here.
    QCOMPARE(sample(after, count) - qMax(0.0, sample(before, count)), double(kTimes));
    // Every answer lands in the +Inf bucket; the buckets never decrease along le.
    QCOMPARE(sample(after, QStringLiteral("kpellix_http_request_duration_seconds_bucket{endpoint="
                                          "\"%1\",le=\"+Inf\"}")
                               .arg(endpoint)),
             sample(after, count));
}

void TestServerMetrics::gauges()
{
    // Earlier functions may have published already, so the count is taken as a baseline. The check
    // below rejects -1, the sign of a missing series.
    const double publishes = sample(scrape(), QStringLiteral("kpellix_publishes_total"));
    QVERIFY(publishes >= 0);
    {
        Stream a(m_server.port());
        Stream b(m_server.port());
        QVERIFY(a.greeted());
        QVERIFY(b.greeted());
        // Polled, because a stream from an earlier function may still be counted until the server
        // has seen it close.
        QTRY_COMPARE(sample(scrape(), QStringLiteral("kpellix_push_streams_open")), 2.0);
        // The added whitespace makes the source differ in bytes from the sampleSource(3) published
        // by formatPassesPromtool, while its JSON meaning stays the same. The counter is expected
        // to rise by one even so.
        QVERIFY(adminPublish(m_server.adminPort(), 60, sampleSource(3) + "\n ") > 0);
        QCOMPARE(sample(scrape(), QStringLiteral("kpellix_publishes_total")), publishes + 1);
    }
    // Both streams were closed at the end of the block above, and the gauge has to return to 0
    // once the server notices.
    QTRY_COMPARE(sample(scrape(), QStringLiteral("kpellix_push_streams_open")), 0.0);
    // Fetching a full payload before the cache gauges are read gives them something to report.
    QCOMPARE(get(m_server.port(), QStringLiteral("/download/60/full/2")).status, 200);
    QVERIFY(sample(scrape(), QStringLiteral("kpellix_payload_cache_bytes")) > 0);
    QVERIFY(sample(scrape(), QStringLiteral("kpellix_payload_cache_entries")) >= 1);
}

void TestServerMetrics::cleanupTestCase()
{
    // On failure the last 4000 characters of the server's error output are shown, where the reason
    // for a bad stop is likeliest to be.
    QVERIFY2(m_server.stop(), qPrintable(m_server.stderrText().right(4000)));
}

QTEST_GUILESS_MAIN(TestServerMetrics)
#include "tst_servermetrics.moc"
