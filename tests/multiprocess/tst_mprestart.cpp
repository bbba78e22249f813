// A version published while the service was down reaches every following host: two
// kpellix-host processes on homes of their own follow the push stream, the service stops,
// a version is published with the command line, the service comes back on its port. Each
// host reconnects, is told of the new version and stores it within a few seconds, with
// one probe each. After another restart without a publish, hosts that hold the current
// version are told of it again and ask nothing.
#include "kmultiprocessfixture.h"

#include <QProcess>
#include <QtTest>

#include <memory>
#include <vector>

class tst_MpRestart : public QObject
{
    Q_OBJECT
private slots:
    void missedPublishReachesEveryHost();

private:
    static int requestsSince(const KServerProcess& server, const QString& method,
                             const QString& path, qint64 sinceMs);
};

int tst_MpRestart::requestsSince(const KServerProcess& server, const QString& method,
                                 const QString& path, qint64 sinceMs)
{
    int n = 0;
    for (qint64 t : kmp::requestTimes(server, method, path)) {
        if (t >= sinceMs)
            ++n;
    }
    return n;
}

void tst_MpRestart::missedPublishReachesEveryHost()
{
    KServerProcess server;
    QVERIFY(kmp::startServer(server));
    const int port = server.port();
    const QString push = server.baseUrl() + QStringLiteral("/api/v4/push?pids=60");
    const QString probe = QStringLiteral("/api/v4/project/60/ver");
    const QString ids = QStringLiteral("/api/v4/project/60/ids");

    std::vector<std::unique_ptr<QTemporaryDir>> homes;
    std::vector<std::unique_ptr<KHostProcess>> hosts;
    for (const char* tag : {"A", "B"}) {
        homes.push_back(std::make_unique<QTemporaryDir>());
        QVERIFY(homes.back()->isValid());
        // A long interval: only start-up and the push stream make a host ask.
        QVERIFY(kmp::initHome(homes.back()->path(), server.baseUrl(), 600));
        hosts.push_back(
            std::make_unique<KHostProcess>(homes.back()->path(), QString::fromLatin1(tag),
                                           QStringList{QStringLiteral("--push"), push}));
        QVERIFY(hosts.back()->start());
    }
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        QTRY_COMPARE_WITH_TIMEOUT(kmp::storedVersion(homes[i]->path()), QStringLiteral("1"), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(hosts[i]->count(QStringLiteral("push stream subscribed: 60")) == 1,
                                 10000);
    }

    server.stop();
    for (const auto& host : hosts)
        QTRY_VERIFY_WITH_TIMEOUT(host->count(QStringLiteral("push stream: connection to")) >= 1,
                                 10000);
    QProcess publish;
    publish.start(kmp::binary(QStringLiteral("kpellix-server")),
                  {QStringLiteral("publish"), QStringLiteral("--data"), server.dataDir(),
                   QStringLiteral("--project"), QStringLiteral("60"), kmp::sampleFile(2)});
    QVERIFY(publish.waitForFinished(20000));
    QCOMPARE(publish.exitCode(), 0);

    const qint64 restarted = kmp::nowMs();
    QVERIFY(server.start(true, {QStringLiteral("--port"), QString::number(port)}));
    QCOMPARE(server.port(), port);
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        QTRY_VERIFY_WITH_TIMEOUT(hosts[i]->count(QStringLiteral("push stream subscribed: 60")) == 2,
                                 20000);
        const qint64 reconnected =
            hosts[i]->linesWith(QStringLiteral("push stream subscribed: 60")).last().receivedMs;
        const auto storedTwo = [&] {
            for (const KHostLine& line :
                 hosts[i]->linesWith(QStringLiteral("stored configuration"))) {
                if (line.text.contains(QStringLiteral("): version 2,")))
                    return line.receivedMs;
            }
            return qint64(0);
        };
        QTRY_VERIFY_WITH_TIMEOUT(storedTwo() > 0, 10000);
        QCOMPARE(kmp::storedVersion(homes[i]->path()), QStringLiteral("2"));
        const qint64 stored = storedTwo();
        QVERIFY2(stored - reconnected < 5000,
                 qPrintable(QStringLiteral("host %1 stored version 2 %2 ms after reconnecting")
                                .arg(hosts[i]->tag())
                                .arg(stored - reconnected)));
    }
    // One probe per host for the news, no more.
    QCOMPARE(requestsSince(server, QStringLiteral("GET"), probe, restarted), 2);

    // Again without a publish: both hosts hold the announced version and ask nothing.
    server.stop();
    const qint64 again = kmp::nowMs();
    QVERIFY(server.start(true, {QStringLiteral("--port"), QString::number(port)}));
    for (const auto& host : hosts) {
        QTRY_VERIFY_WITH_TIMEOUT(host->count(QStringLiteral("push stream subscribed: 60")) == 3,
                                 20000);
    }
    // The greeting is delivered together with the subscription comment; a host that acted
    // on it would probe at once. Give it that moment.
    QTest::qWait(1500);
    QCOMPARE(requestsSince(server, QStringLiteral("GET"), probe, again), 0);
    QCOMPARE(requestsSince(server, QStringLiteral("POST"), ids, again), 0);
    for (std::size_t i = 0; i < hosts.size(); ++i)
        QCOMPARE(kmp::storedVersion(homes[i]->path()), QStringLiteral("2"));
}

QTEST_GUILESS_MAIN(tst_MpRestart)
#include "tst_mprestart.moc"
