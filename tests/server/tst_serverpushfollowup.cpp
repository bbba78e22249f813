// A push that arrives before the probe answers the new version: nginx serves the tree
// `kpellix-server export` wrote (probe answers with a max-age of two seconds), the
// service announces the next version over push at once, and the tree is refreshed only
// after kpellix-host probed it and still found the old version. The host tries the probe
// again a few times (short delays here, from host.json "functional") and stores the new
// version within the max-age and a few seconds, with a handful of probes in nginx's
// access log.
#include "kmultiprocessfixture.h"
#include "knginxprocess.h"
#include "servertestsupport.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

class TestServerPushFollowUp : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void pushedVersionStoredOnceTheProbeOffersIt();
    void cleanupTestCase();

private:
    bool exportTree(const QString& baseUrl);
    int probesInAccessLog() const;
    int libraryLines(const QString& needle) const;

    QTemporaryDir m_work;
    KServerProcess m_server;
    KNginxProcess m_nginx;
};

bool TestServerPushFollowUp::exportTree(const QString& baseUrl)
{
    return servertest::exportTree(m_server.dataDir(), m_work.filePath(QStringLiteral("tree")),
                                  baseUrl,
                                  {QStringLiteral("--diffs"), QStringLiteral("3"),
                                   QStringLiteral("--probe-max-age"), QStringLiteral("2")});
}

int TestServerPushFollowUp::probesInAccessLog() const
{
    QFile file(m_nginx.accessLogPath());
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    return QString::fromUtf8(file.readAll()).count(QStringLiteral("\"GET /api/v4/project/60/ver?"));
}

int TestServerPushFollowUp::libraryLines(const QString& needle) const
{
    int n = 0;
    for (const KLibLogLine& line : kmp::readLibraryLog(m_work.filePath(QStringLiteral("home"))))
        n += line.message.contains(needle) ? 1 : 0;
    return n;
}

void TestServerPushFollowUp::initTestCase()
{
    if (KNginxProcess::binary().isEmpty())
        QSKIP("nginx is not installed (scripts/install-deps.sh installs nginx-light)");
    QVERIFY(m_server.addSampleVersions(60, {1}));
    QVERIFY(m_server.start(true, {QStringLiteral("--rescan-ms"), QStringLiteral("100")}));
    QVERIFY(exportTree(QStringLiteral("https://127.0.0.1")));
    const QString tree = m_work.filePath(QStringLiteral("tree"));
    m_nginx.setStaticRoot(tree);
    m_nginx.addServerSnippet(QStringLiteral("include %1/nginx-server.conf;").arg(tree));
    QVERIFY2(m_nginx.start(), qPrintable(m_nginx.errorText()));
    QVERIFY(exportTree(m_nginx.baseUrl()));

    // Probes and downloads from nginx, ids and push from the service; no regular request
    // during the test.
    const QString home = m_work.filePath(QStringLiteral("home"));
    QVERIFY(kmp::initHome(home, m_server.baseUrl(), 600));
    QFile hostJson(home + QStringLiteral("/host.json"));
    QVERIFY(hostJson.open(QIODevice::ReadOnly));
    QJsonObject config = QJsonDocument::fromJson(hostJson.readAll()).object();
    hostJson.close();
    QJsonObject domains = config.value(QStringLiteral("domains")).toObject();
    domains.insert(QStringLiteral("office_config_cdn"), m_nginx.baseUrl());
    config.insert(QStringLiteral("domains"), domains);
    QJsonObject network = config.value(QStringLiteral("network")).toObject();
    network.insert(QStringLiteral("caFile"), m_nginx.caFile());
    config.insert(QStringLiteral("network"), network);
    config.insert(QStringLiteral("functional"),
                  QJsonObject{{QStringLiteral("Pellix/PushRetryDelayMs"), 500}});
    QVERIFY(hostJson.open(QIODevice::WriteOnly | QIODevice::Truncate));
    hostJson.write(QJsonDocument(config).toJson());
    hostJson.close();
}

void TestServerPushFollowUp::pushedVersionStoredOnceTheProbeOffersIt()
{
    const QString home = m_work.filePath(QStringLiteral("home"));
    const QString push = m_server.baseUrl() + QStringLiteral("/api/v4/push?pids=60");
    KHostProcess host(home, QStringLiteral("h"), {QStringLiteral("--push"), push});
    QVERIFY(host.start());
    QTRY_VERIFY_WITH_TIMEOUT(kmp::storedVersion(home) == QLatin1String("1"), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(host.count(QStringLiteral("push stream subscribed: 60")) == 1, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(host.count(QStringLiteral("StartupRequest workflow ended")) == 1,
                             10000);
    const int probesBefore = probesInAccessLog();

    // Announced at once; the tree still answers version 1 until it is exported again.
    QCOMPARE(m_server.publish(KServerProcess::sampleSource(2)), qint64(2));
    QTRY_VERIFY2_WITH_TIMEOUT(
        libraryLines(QStringLiteral("announced version 2 not offered yet")) >= 1,
        qPrintable(host.allText().right(3000)), 10000);
    QCOMPARE(kmp::storedVersion(home), QStringLiteral("1"));
    QVERIFY(exportTree(m_nginx.baseUrl()));
    QVERIFY2(m_nginx.reload(), qPrintable(m_nginx.errorText()));

    // Within the probe's max-age (2 s) and a few seconds.
    QTRY_VERIFY2_WITH_TIMEOUT(kmp::storedVersion(home) == QLatin1String("2"),
                              qPrintable(host.allText().right(3000)), 8000);
    host.stop();
    // The push probe, at least one more, and never more than the bounded tries.
    const int probes = probesInAccessLog() - probesBefore;
    QVERIFY2(probes >= 2 && probes <= 6, qPrintable(QString::number(probes)));
    QCOMPARE(libraryLines(QStringLiteral("left to the next regular request")), 0);
}

void TestServerPushFollowUp::cleanupTestCase()
{
    m_nginx.stop();
    m_server.stop();
}

QTEST_GUILESS_MAIN(TestServerPushFollowUp)
#include "tst_serverpushfollowup.moc"
