// The whole chain over HTTPS with HTTP/2: kpellix-host talks to nginx (TLS, HTTP/2, its
// own CA through network.caFile), which proxies to the real kpellix-server. Over HTTP/2
// every header name arrives in lower case; the 429's X-Retry-After must still set the
// retry delay, trace ids must be recorded, and a full download and a difference (driven
// by the push stream over the same https front) must be stored. Without the CA file the
// connection fails verification and nothing reaches the server.
#include "kedgesupport.h"
#include "kmultiprocessfixture.h"
#include "knginxprocess.h"

#include <QFile>
#include <QRegularExpression>
#include <QTcpServer>
#include <QtTest>

#include <memory>

namespace {

// A port nobody listens on right now (nginx needs the server's port before it starts,
// and the server needs nginx's address for its download URLs).
int freePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

const QRegularExpression kUuid(
    QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));

}  // namespace

class tst_EdgeHttps : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void retryAfterTraceIdFullAndDiffOverHttp2();
    void withoutTheCaFileVerificationFails();

private:
    bool startFront();
    bool prepareHome(bool withCaFile);

    std::unique_ptr<KNginxProcess> m_nginx;
    std::unique_ptr<KServerProcess> m_server;
    std::unique_ptr<QTemporaryDir> m_home;
    std::unique_ptr<KHostProcess> m_host;
};

void tst_EdgeHttps::init()
{
    if (KNginxProcess::binary().isEmpty()) {
        QSKIP("nginx is not installed (scripts/install-deps.sh installs it)");
    }
}

void tst_EdgeHttps::cleanup()
{
    m_host.reset();
    m_server.reset();
    m_nginx.reset();
    m_home.reset();
}

bool tst_EdgeHttps::startFront()
{
    const int port = freePort();
    if (port == 0) {
        return false;
    }
    m_nginx = std::make_unique<KNginxProcess>();
    m_nginx->addProxyLocation(QStringLiteral("/"), {port});
    // The ids answers pass through with a retry delay nginx adds; the library reads it on
    // a 429 only.
    m_nginx->addServerSnippet(QStringLiteral("location ~ ^/api/v4/project/[0-9]+/ids$ {\n"
                                             "  proxy_pass http://127.0.0.1:%1;\n"
                                             "  proxy_http_version 1.1;\n"
                                             "  add_header X-Retry-After 5 always;\n"
                                             "}\n")
                                  .arg(port));
    if (!m_nginx->start()) {
        qWarning("nginx: %s", qPrintable(m_nginx->errorText()));
        return false;
    }
    m_server = std::make_unique<KServerProcess>();
    return m_server->addSampleVersions(60, {1}) &&
           m_server->start(true, {QStringLiteral("--port"), QString::number(port),
                                  QStringLiteral("--base-url"), m_nginx->baseUrl()}) &&
           m_server->port() == port;
}

bool tst_EdgeHttps::prepareHome(bool withCaFile)
{
    m_home = std::make_unique<QTemporaryDir>();
    if (!m_home->isValid() || !kedge::initHome(m_home->path(), m_nginx->baseUrl(), 30)) {
        return false;
    }
    // The first retry comes a second after start-up; the regular interval stays long.
    for (const char* key : {"zavazezaz/plugins/kpellix/min_request_interval_secs",
                            "zavazezaz/plugins/kpellix/max_request_interval_secs"}) {
        bool ok = false;
        kmp::runHostTool(
            m_home->path(),
            {QStringLiteral("settings"), QStringLiteral("set"), QString::fromLatin1(key),
             QStringLiteral("1"), QStringLiteral("--type"), QStringLiteral("int")},
            &ok);
        if (!ok) {
            return false;
        }
    }
    return !withCaFile ||
           kedge::setNetwork(m_home->path(), {{QStringLiteral("caFile"), m_nginx->caFile()}});
}

void tst_EdgeHttps::retryAfterTraceIdFullAndDiffOverHttp2()
{
    QVERIFY(startFront());
    // The first two ids requests are refused as rate limited by the server itself.
    QCOMPARE(m_server->adminPost(QStringLiteral("/admin/faults"),
                                 R"({"endpoint":"ids","mode":"status","status":429,"count":2})"),
             200);
    QVERIFY(prepareHome(true));
    m_host = std::make_unique<KHostProcess>(
        m_home->path(), QStringLiteral("A"),
        QStringList{QStringLiteral("--run-for"), QStringLiteral("90"), QStringLiteral("--push"),
                    m_nginx->baseUrl() + QStringLiteral("/api/v4/push?pids=60")});
    QVERIFY(m_host->start());

    QTRY_VERIFY_WITH_TIMEOUT(kmp::storedVersion(m_home->path()) == QStringLiteral("1"), 40000);
    const QString log = kedge::libraryLog(m_home->path());
    QCOMPARE(log.count(QStringLiteral("X-Retry-After: 5000 ms")), 2);

    const QList<QJsonObject> ids = kedge::events(m_home->path(), QStringLiteral("kpellix_ids"));
    QVERIFY2(ids.size() >= 3, qPrintable(m_host->allText()));
    for (int i = 0; i < 3; ++i) {
        const QJsonObject event = ids.at(i);
        QCOMPARE(event.value(QStringLiteral("error")).toString(),
                 i < 2 ? QStringLiteral("HttpError") : QStringLiteral("NoError"));
        const QString traceId = event.value(QStringLiteral("service_trace_id")).toString();
        QVERIFY2(kUuid.match(traceId).hasMatch(), qPrintable(traceId));
    }
    // The retry after the second refusal waited the 5 s the server asked for (the regular
    // interval is 30 s, the start-up retry 1 s).
    const QList<qint64> idsTimes = kmp::requestTimes(*m_server, QStringLiteral("POST"),
                                                     QStringLiteral("/api/v4/project/60/ids"));
    QVERIFY2(idsTimes.size() >= 3, qPrintable(m_server->requestLog().join('\n')));
    QVERIFY2(idsTimes.at(2) - idsTimes.at(1) >= 4500 && idsTimes.at(2) - idsTimes.at(1) < 15000,
             qPrintable(QString::number(idsTimes.at(2) - idsTimes.at(1))));

    // The next version arrives through the push stream and is stored as a difference.
    QTRY_VERIFY_WITH_TIMEOUT(m_host->count(QStringLiteral("push stream subscribed: 60")) == 1,
                             20000);
    QCOMPARE(kmp::publishSample(*m_server, 2), 2);
    QTRY_VERIFY_WITH_TIMEOUT(kmp::storedVersion(m_home->path()) == QStringLiteral("2"), 30000);
    const QList<QJsonObject> downloads =
        kedge::events(m_home->path(), QStringLiteral("kpellix_configdownload"));
    QVERIFY(downloads.size() >= 2);
    QCOMPARE(downloads.first().value(QStringLiteral("download_method")).toString(),
             QStringLiteral("Full"));
    QCOMPARE(downloads.last().value(QStringLiteral("download_method")).toString(),
             QStringLiteral("Diff"));
    QCOMPARE(downloads.last().value(QStringLiteral("error")).toString(), QStringLiteral("NoError"));
    QVERIFY2(
        downloads.last().value(QStringLiteral("url")).toString().startsWith(m_nginx->baseUrl()),
        qPrintable(downloads.last().value(QStringLiteral("url")).toString()));
    m_host->stop();

    // Everything went over HTTP/2.
    QFile access(m_nginx->accessLogPath());
    QVERIFY(access.open(QIODevice::ReadOnly));
    const QString accessLog = QString::fromUtf8(access.readAll());
    for (const QString& path :
         {QStringLiteral("/ver?"), QStringLiteral("/ids?"), QStringLiteral("/download/60/full/1 "),
          QStringLiteral("/download/60/diff/1/2 "), QStringLiteral("/api/v4/push?")}) {
        const QStringList lines = accessLog.split('\n').filter(path);
        QVERIFY2(!lines.isEmpty(), qPrintable(path + '\n' + accessLog));
        for (const QString& line : lines) {
            QVERIFY2(line.contains(QStringLiteral("HTTP/2.0")), qPrintable(line));
        }
    }
}

void tst_EdgeHttps::withoutTheCaFileVerificationFails()
{
    QVERIFY(startFront());
    QVERIFY(prepareHome(false));
    m_host = std::make_unique<KHostProcess>(
        m_home->path(), QStringLiteral("A"),
        QStringList{QStringLiteral("--run-for"), QStringLiteral("30")});
    QVERIFY(m_host->start());
    QTRY_VERIFY_WITH_TIMEOUT(
        !kedge::events(m_home->path(), QStringLiteral("kpellix_probe")).isEmpty(), 20000);
    const QJsonObject probe =
        kedge::events(m_home->path(), QStringLiteral("kpellix_probe")).first();
    QCOMPARE(probe.value(QStringLiteral("error")).toString(), QStringLiteral("NetworkError"));
    QCOMPARE(probe.value(QStringLiteral("error_detail")).toString(),
             QString::number(60));  // CURLE_PEER_FAILED_VERIFICATION
    m_host->stop();
    QCOMPARE(kmp::storedVersion(m_home->path()), QString());
    QVERIFY2(m_server->requestLog().filter(QStringLiteral("/api/v4/project/60/")).isEmpty(),
             qPrintable(m_server->requestLog().join('\n')));
}

QTEST_GUILESS_MAIN(tst_EdgeHttps)
#include "tst_edgehttps.moc"
