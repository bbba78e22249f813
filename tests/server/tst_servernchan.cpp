// Push carried by nginx's pub/sub module (nchan) for many nodes: two nginx nodes share one
// redis-server, kpellix-server publishes each announcement to a node's publisher location
// (the configuration is the one `kpellix-server export --nchan-redis` writes), and real
// kpellix-host processes follow the stream of both nodes. Each published version reaches
// every host exactly once, also across a node restart (the service publishes through the
// other node meanwhile) and a Redis restart (the publish waits until Redis is back), the
// hosts of a lost stream resuming with their last event id.
#include "kmultiprocessfixture.h"
#include "knginxprocess.h"
#include "kredisprocess.h"
#include "servertestsupport.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// Real host processes are the slow part (AddressSanitizer); one per node covers both.
constexpr int kHostsPerNode = 1;

int freePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

QString versionNeedle(int version)
{
    return QStringLiteral("push message: {\"data\":{\"pid\":60,\"ver\":%1}").arg(version);
}

}  // namespace

class TestServerNchan : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void publishReachesEveryHostOnce();
    void nodeRestartLosesNothing();
    void redisRestartLosesNothing();
    void everyVersionArrivedExactlyOnce();
    void cleanupTestCase();

private:
    struct Node
    {
        KNginxProcess nginx;
        int publisherPort = 0;
    };
    struct Host
    {
        QString home;
        int node = 0;
        std::unique_ptr<KHostProcess> process;
    };

    bool exportTree();
    bool setUpHome(const QString& home, const Node& node);
    // Waits until every host holds `version` and has been told of it on push.
    void expectEveryHost(int version);
    QString hostsText() const;

    QTemporaryDir m_work;
    KServerProcess m_server;
    KRedisProcess m_redis;
    Node m_nodes[2];
    QList<Host*> m_hosts;
};

bool TestServerNchan::exportTree()
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(
        servertest::serverBinary(),
        {QStringLiteral("export"), QStringLiteral("--data"), m_server.dataDir(),
         QStringLiteral("--out"), m_work.filePath(QStringLiteral("tree")),
         QStringLiteral("--base-url"), QStringLiteral("https://127.0.0.1"),
         QStringLiteral("--nchan-redis"), QStringLiteral("127.0.0.1:%1").arg(m_redis.port())});
    const bool ok = process.waitForFinished(20000) &&
                    process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (!ok)
        qWarning("export: %s", process.readAll().constData());
    return ok;
}

bool TestServerNchan::setUpHome(const QString& home, const Node& node)
{
    if (!kmp::initHome(home, m_server.baseUrl(), 600))
        return false;
    QFile hostJson(home + QStringLiteral("/host.json"));
    if (!hostJson.open(QIODevice::ReadOnly))
        return false;
    QJsonObject config = QJsonDocument::fromJson(hostJson.readAll()).object();
    hostJson.close();
    QJsonObject network = config.value(QStringLiteral("network")).toObject();
    network.insert(QStringLiteral("caFile"), node.nginx.caFile());
    config.insert(QStringLiteral("network"), network);
    return hostJson.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           hostJson.write(QJsonDocument(config).toJson()) > 0;
}

QString TestServerNchan::hostsText() const
{
    QString text;
    for (const Host* host : m_hosts)
        text += host->process->tag() + QStringLiteral(":\n") + host->process->allText().right(1500);
    return text;
}

void TestServerNchan::expectEveryHost(int version)
{
    for (const Host* host : m_hosts) {
        QTRY_VERIFY2_WITH_TIMEOUT(host->process->count(versionNeedle(version)) >= 1,
                                  qPrintable(hostsText()), 30000);
        QTRY_VERIFY2_WITH_TIMEOUT(kmp::storedVersion(host->home) == QString::number(version),
                                  qPrintable(host->process->allText().right(3000)), 30000);
    }
}

void TestServerNchan::initTestCase()
{
    if (KNginxProcess::binary().isEmpty())
        QSKIP("nginx is not installed (scripts/install-deps.sh installs nginx-light)");
    const QString module = KNginxProcess::modulePath(QStringLiteral("ngx_nchan_module.so"));
    if (module.isEmpty())
        QSKIP(
            "nginx's nchan module is not installed (scripts/install-deps.sh installs "
            "libnginx-mod-nchan)");
    if (KRedisProcess::binary().isEmpty())
        QSKIP("redis-server is not installed (scripts/install-deps.sh installs it)");
    QVERIFY2(m_redis.start(), qPrintable(m_redis.errorText()));

    QVERIFY(m_server.addSampleVersions(60, {1}));
    QVERIFY(exportTree());
    const QString tree = m_work.filePath(QStringLiteral("tree"));
    QVERIFY(QFile::exists(tree + QStringLiteral("/nginx-nchan-publisher.conf")));
    QStringList publishers;
    for (Node& node : m_nodes) {
        node.publisherPort = freePort();
        QVERIFY(node.publisherPort > 0);
        node.nginx.addMainSnippet(QStringLiteral("load_module %1;").arg(module));
        node.nginx.addHttpSnippet(QStringLiteral("include %1/nginx-nchan-http.conf;").arg(tree));
        node.nginx.addHttpSnippet(
            QStringLiteral("server { listen 127.0.0.1:%1; include %2/nginx-nchan-publisher.conf; }")
                .arg(node.publisherPort)
                .arg(tree));
        node.nginx.addServerSnippet(
            QStringLiteral("include %1/nginx-nchan-server.conf;").arg(tree));
        QVERIFY2(node.nginx.start(), qPrintable(node.nginx.errorText()));
        publishers << QStringLiteral("--nchan-publish")
                   << QStringLiteral("http://127.0.0.1:%1/kpellix/publish").arg(node.publisherPort);
    }
    // Node 0 first: while it is away the service publishes through node 1.
    QVERIFY(m_server.start(
        true, QStringList{QStringLiteral("--rescan-ms"), QStringLiteral("100")} + publishers));

    for (int i = 0; i < 2 * kHostsPerNode; ++i) {
        auto* host = new Host;
        host->node = i % 2;
        host->home = m_work.filePath(QStringLiteral("home%1").arg(i));
        m_hosts.append(host);
        QVERIFY(setUpHome(host->home, m_nodes[host->node]));
        // The host of node 0 (the one restarted) follows two projects: one subscriber of two
        // channels, whose event ids name a position in each (61 never gets a message here).
        const QString push = m_nodes[host->node].nginx.baseUrl() +
                             (host->node == 0 ? QStringLiteral("/api/v4/push?pids=60,61")
                                              : QStringLiteral("/api/v4/push?pids=60"));
        host->process = std::make_unique<KHostProcess>(
            host->home, QStringLiteral("n%1h%2").arg(host->node).arg(i),
            QStringList{QStringLiteral("--push"), push});
        QVERIFY(host->process->start());
    }
    // A new stream gets each project's newest announcement first.
    expectEveryHost(1);
}

void TestServerNchan::publishReachesEveryHostOnce()
{
    QCOMPARE(m_server.publish(KServerProcess::sampleSource(2)), qint64(2));
    expectEveryHost(2);
}

void TestServerNchan::nodeRestartLosesNothing()
{
    Node& node = m_nodes[0];
    node.nginx.stop();
    for (const Host* host : m_hosts) {
        if (host->node == 0)
            QTRY_VERIFY2_WITH_TIMEOUT(
                host->process->count(QStringLiteral("push stream: connection to")) >= 1,
                qPrintable(host->process->allText().right(2000)), 10000);
    }
    // Published while node 0 is away: through node 1 into Redis.
    QCOMPARE(m_server.publish(KServerProcess::sampleSource(3)), qint64(3));
    for (const Host* host : m_hosts) {
        if (host->node == 1)
            QTRY_VERIFY2_WITH_TIMEOUT(host->process->count(versionNeedle(3)) == 1,
                                      qPrintable(host->process->allText().right(2000)), 30000);
    }
    QVERIFY2(node.nginx.restart(), qPrintable(node.nginx.errorText()));
    expectEveryHost(3);
}

void TestServerNchan::redisRestartLosesNothing()
{
    m_redis.stop();
    QVERIFY(!m_redis.answersPing());
    QByteArray source = KServerProcess::sampleSource(3);
    QVERIFY(source.contains("Welcome back"));
    source.replace("Welcome back", "Welcome again");
    // Stored and announced now; nchan takes it once Redis is back.
    QCOMPARE(m_server.publish(source), qint64(4));
    // The service could not hand it on and says so (it tries again every second).
    auto nchanLines = [this] {
        return m_server.requestLog().filter(QStringLiteral("nchan")).join(QLatin1Char('\n'));
    };
    QTRY_VERIFY2_WITH_TIMEOUT(
        nchanLines().contains(QLatin1String("nchan: announcement for project 60 not published")),
        qPrintable(nchanLines()), 10000);
    QVERIFY2(m_redis.start(), qPrintable(m_redis.errorText()));
    expectEveryHost(4);
}

void TestServerNchan::everyVersionArrivedExactlyOnce()
{
    // Nothing is repeated: not by a resumed stream, not by the publisher's retries.
    for (const Host* host : m_hosts) {
        for (int version = 1; version <= 4; ++version)
            QVERIFY2(host->process->count(versionNeedle(version)) == 1,
                     qPrintable(QStringLiteral("%1 version %2:\n%3")
                                    .arg(host->process->tag())
                                    .arg(version)
                                    .arg(host->process->allText().right(3000))));
    }
}

void TestServerNchan::cleanupTestCase()
{
    for (Host* host : m_hosts) {
        if (host->process)
            host->process->stop();
        delete host;
    }
    m_hosts.clear();
    m_server.stop();
    for (Node& node : m_nodes)
        node.nginx.stop();
    m_redis.stop();
}

QTEST_GUILESS_MAIN(TestServerNchan)
#include "tst_servernchan.moc"
