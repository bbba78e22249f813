// The CDN form with real parts: nginx on 127.0.0.1 terminates TLS with HTTP/2 (its own
// CA, trusted by the host through network.caFile), serves the tree `kpellix-server
// export` wrote for probes and downloads, and passes the ids requests to two
// kpellix-server instances on one data folder. kpellix-host syncs the full version, then
// a difference; one instance killed with SIGKILL in between costs nothing.
#include "kmultiprocessfixture.h"
#include "knginxprocess.h"
#include "servertestsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

class TestServerDeployment : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void fullThenDifferenceThroughNginx();
    void cleanupTestCase();

private:
    bool exportTree(const QString& baseUrl);
    QString accessLog() const;

    QTemporaryDir m_data;
    QTemporaryDir m_work;
    servertest::ServerProcess m_first;
    servertest::ServerProcess m_second;
    KNginxProcess m_nginx;
};

bool TestServerDeployment::exportTree(const QString& baseUrl)
{
    return servertest::exportTree(m_data.path(), m_work.filePath(QStringLiteral("tree")), baseUrl,
                                  {QStringLiteral("--diffs"), QStringLiteral("3")});
}

QString TestServerDeployment::accessLog() const
{
    QFile file(m_nginx.accessLogPath());
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

void TestServerDeployment::initTestCase()
{
    if (KNginxProcess::binary().isEmpty())
        QSKIP("nginx is not installed (scripts/install-deps.sh installs nginx-light)");
    // Version 1 only; the others are published during the test.
    QVERIFY(QDir().mkpath(m_data.filePath(QStringLiteral("60"))));
    QVERIFY(QFile::copy(servertest::sampleDir() + QStringLiteral("/60/1.json"),
                        m_data.filePath(QStringLiteral("60/1.json"))));
    for (servertest::ServerProcess* server : {&m_first, &m_second}) {
        const QString log =
            m_work.filePath(server == &m_first ? QStringLiteral("a.log") : QStringLiteral("b.log"));
        QVERIFY(server->start(m_data.path(), {QStringLiteral("--log"), log}));
    }

    // nginx reads the per-payload locations the export writes, so the tree exists
    // before nginx starts; its URLs are written again once nginx's port is known.
    QVERIFY(exportTree(QStringLiteral("https://127.0.0.1")));
    const QString tree = m_work.filePath(QStringLiteral("tree"));
    m_nginx.setStaticRoot(tree);
    m_nginx.addProxyLocation(QStringLiteral("~ ^/api/v4/project/[0-9]+/ids$"),
                             {m_first.port(), m_second.port()});
    m_nginx.addServerSnippet(QStringLiteral("include %1/nginx-server.conf;").arg(tree));
    QVERIFY2(m_nginx.start(), qPrintable(m_nginx.errorText()));
    QVERIFY(exportTree(m_nginx.baseUrl()));

    const QString home = m_work.filePath(QStringLiteral("home"));
    QVERIFY(kmp::initHome(home, m_nginx.baseUrl(), 1));
    QVERIFY(kmp::setNetwork(home, {{QStringLiteral("caFile"), m_nginx.caFile()}}));
}

void TestServerDeployment::fullThenDifferenceThroughNginx()
{
    const QString home = m_work.filePath(QStringLiteral("home"));
    // One host running all along, a cycle every second.
    KHostProcess host(home, QStringLiteral("h"), {});
    QVERIFY(host.start());
    QTRY_VERIFY_WITH_TIMEOUT(kmp::storedVersion(home) == QLatin1String("1"), 30000);
    QString log = accessLog();
    // Over HTTP/2: probe and download from the tree, the ids request from an instance.
    QVERIFY2(log.contains(QStringLiteral("\"GET /api/v4/project/60/ver?")) &&
                 log.contains(QStringLiteral("\"GET /download/60/full/1 HTTP/2.0\" 200")),
             qPrintable(log));
    QVERIFY2(log.contains(QRegularExpression(
                 QStringLiteral("\"POST /api/v4/project/60/ids\\?\\S+ HTTP/2.0\" 200"))),
             qPrintable(log));

    // One instance dies without a word; nginx passes its ids requests to the other. It dies
    // before the next version exists, so that the host (a cycle every second) cannot have
    // asked it for that version's ids already.
    const qint64 secondLogBefore = QFileInfo(m_work.filePath(QStringLiteral("b.log"))).size();
    m_first.process().kill();
    QVERIFY(m_first.process().waitForFinished(10000));

    // The next version: published into the shared folder, exported, nginx reloaded.
    QProcess publish;
    publish.start(servertest::serverBinary(),
                  {QStringLiteral("publish"), QStringLiteral("--data"), m_data.path(),
                   QStringLiteral("--project"), QStringLiteral("60"),
                   servertest::sampleDir() + QStringLiteral("/60/2.json")});
    QVERIFY(publish.waitForFinished(20000));
    QCOMPARE(publish.exitCode(), 0);
    QVERIFY(exportTree(m_nginx.baseUrl()));
    QVERIFY2(m_nginx.reload(), qPrintable(m_nginx.errorText()));

    QTRY_VERIFY2_WITH_TIMEOUT(kmp::storedVersion(home) == QLatin1String("2"),
                              qPrintable(accessLog().right(3000) + host.allText().right(3000)),
                              30000);
    host.stop();
    log = accessLog();
    QVERIFY2(log.contains(QStringLiteral("\"GET /download/60/diff/1/2 HTTP/2.0\" 200")),
             qPrintable(log));
    QVERIFY2(!log.contains(QStringLiteral("/download/60/full/2")), qPrintable(log));
    // No ids request failed on the way.
    const QStringList lines = log.split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        if (line.contains(QStringLiteral("/ids?")))
            QVERIFY2(line.contains(QStringLiteral(" 200 ")), qPrintable(line));
    }
    QFile second(m_work.filePath(QStringLiteral("b.log")));
    QVERIFY(second.open(QIODevice::ReadOnly));
    QVERIFY(second.seek(secondLogBefore));
    QVERIFY(second.readAll().contains("POST /api/v4/project/60/ids 200"));
}

void TestServerDeployment::cleanupTestCase()
{
    m_nginx.stop();
    m_first.stop();
    QVERIFY(m_second.stop());
}

QTEST_GUILESS_MAIN(TestServerDeployment)
#include "tst_serverdeployment.moc"
