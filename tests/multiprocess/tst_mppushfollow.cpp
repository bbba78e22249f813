// The push follower of the host runtime with real processes: a host written like the
// quick start's, whose host.json only gains a push URL, stores a publish at once; four
// kpellix-host processes of one home hold one stream between them, and killing the one
// that follows it moves the stream to another without losing an announcement.
#include "kmultiprocessfixture.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

// Open push streams as the service counts them (-1 when the admin endpoint is silent).
int openStreams(const KServerProcess& server)
{
    QByteArray reply;
    if (server.adminGet(QStringLiteral("/admin/status"), &reply) != 200) {
        return -1;
    }
    return QJsonDocument::fromJson(reply).object().value(QStringLiteral("push_streams")).toInt(-1);
}

// Adds "push": {"url": ...} to the home's host.json, leaving the rest as init wrote it.
bool addPushUrl(const QString& home, const QString& url)
{
    QFile file(home + QStringLiteral("/host.json"));
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    QJsonObject config = QJsonDocument::fromJson(file.readAll()).object();
    file.close();
    config.insert(QStringLiteral("push"), QJsonObject{{QStringLiteral("url"), url}});
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return false;
    }
    return file.write(QJsonDocument(config).toJson()) > 0;
}

}  // namespace

class tst_MpPushFollow : public QObject
{
    Q_OBJECT
private slots:
    void cleanup();
    void quickStartHostFollowsHostJsonPushUrl();
    void fourHostsHoldOneStreamAndKillMovesIt();

private:
    bool prepareHome();
    QString transcript() const;
    int hostsWith(const QString& needle, qint64 since = 0) const;

    std::unique_ptr<KServerProcess> m_server;
    std::unique_ptr<QTemporaryDir> m_home;
    std::vector<std::unique_ptr<KHostProcess>> m_hosts;
    QString m_pushUrl;
};

void tst_MpPushFollow::cleanup()
{
    m_hosts.clear();
    m_server.reset();
    m_home.reset();
}

bool tst_MpPushFollow::prepareHome()
{
    m_server = std::make_unique<KServerProcess>();
    if (!kmp::startServer(*m_server)) {
        return false;
    }
    m_home = std::make_unique<QTemporaryDir>();
    m_home->setAutoRemove(!qEnvironmentVariableIsSet("KPELLIX_KEEP_HOME"));
    m_pushUrl = m_server->baseUrl() + QStringLiteral("/api/v4/push?pids=60");
    // An hourly interval: no timer fires during the test, only push makes a host ask.
    return m_home->isValid() && kmp::initHome(m_home->path(), m_server->baseUrl(), 3600) &&
           addPushUrl(m_home->path(), m_pushUrl);
}

QString tst_MpPushFollow::transcript() const
{
    QStringList parts;
    for (const auto& host : m_hosts) {
        parts.append(host->allText());
    }
    return parts.join(QLatin1Char('\n'));
}

int tst_MpPushFollow::hostsWith(const QString& needle, qint64 since) const
{
    int n = 0;
    for (const auto& host : m_hosts) {
        if (host->isRunning() && host->count(needle, since) > 0) {
            ++n;
        }
    }
    return n;
}

void tst_MpPushFollow::quickStartHostFollowsHostJsonPushUrl()
{
    QVERIFY(prepareHome());
    // The quick start's host, unchanged: KCoreApplication, createPellixManager, start.
    QProcess host;
    host.setProcessChannelMode(QProcess::MergedChannels);
    host.start(kmp::binary(QStringLiteral("kpellix_quickstart_host")),
               {m_home->path(), QStringLiteral("60"), QStringLiteral("feature.theme")});
    QVERIFY(host.waitForStarted(10000));
    QTRY_COMPARE_WITH_TIMEOUT(kmp::storedVersion(m_home->path()), QStringLiteral("1"), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(openStreams(*m_server), 1, 10000);

    QElapsedTimer sincePublish;
    sincePublish.start();
    QCOMPARE(kmp::publishSample(*m_server, 2), 2);
    // Without the stream the next request would come in an hour.
    QTRY_COMPARE_WITH_TIMEOUT(kmp::storedVersion(m_home->path()), QStringLiteral("2"), 15000);
    qInfo("version 2 stored %lld ms after the publish (including the polling of this test)",
          static_cast<long long>(sincePublish.elapsed()));
    QCOMPARE(openStreams(*m_server), 1);
    host.terminate();
    QVERIFY(host.waitForFinished(10000));
    QCOMPARE(host.exitCode(), 0);
    // The stream ends with the host.
    QTRY_COMPARE_WITH_TIMEOUT(openStreams(*m_server), 0, 10000);
}

void tst_MpPushFollow::fourHostsHoldOneStreamAndKillMovesIt()
{
    QVERIFY(prepareHome());
    // No --push: every host follows host.json's URL through its application object.
    for (const char* tag : {"A", "B", "C", "D"}) {
        m_hosts.push_back(std::make_unique<KHostProcess>(m_home->path(), QString::fromLatin1(tag),
                                                         QStringList()));
        QVERIFY(m_hosts.back()->start());
    }
    QTRY_COMPARE_WITH_TIMEOUT(kmp::storedVersion(m_home->path()), QStringLiteral("1"), 20000);
    QTRY_VERIFY2_WITH_TIMEOUT(hostsWith(QStringLiteral("push stream subscribed: 60")) == 1 &&
                                  hostsWith(QStringLiteral("standing by")) == 3,
                              qPrintable(transcript()), 15000);
    QCOMPARE(openStreams(*m_server), 1);

    KHostProcess* follower = nullptr;
    for (const auto& host : m_hosts) {
        if (host->count(QStringLiteral("push stream subscribed: 60")) > 0) {
            follower = host.get();
        }
    }
    QVERIFY(follower);

    // An announcement through the first follower: its id is where a successor resumes.
    qint64 mark = kmp::lineMark();
    QCOMPARE(kmp::publishSample(*m_server, 2), 2);
    QTRY_COMPARE_WITH_TIMEOUT(kmp::storedVersion(m_home->path()), QStringLiteral("2"), 15000);
    QTRY_COMPARE_WITH_TIMEOUT(follower->count(QStringLiteral("push message: "), mark), 1, 10000);
    QCOMPARE(hostsWith(QStringLiteral("push message: "), mark), 1);

    // The follower dies without a word; version 3 is published before anyone took over.
    mark = kmp::lineMark();
    follower->killNow();
    QCOMPARE(kmp::publishSample(*m_server, 3), 3);

    QTRY_VERIFY2_WITH_TIMEOUT(hostsWith(QStringLiteral("push stream subscribed: 60"), mark) == 1,
                              qPrintable(transcript()), 15000);
    KHostProcess* successor = nullptr;
    for (const auto& host : m_hosts) {
        if (host->isRunning() && host->count(QStringLiteral("push stream subscribed"), mark) > 0) {
            successor = host.get();
        }
    }
    QVERIFY(successor);
    QVERIFY2(successor->count(QStringLiteral("taking over"), mark) == 1,
             qPrintable(successor->allText()));
    QTRY_COMPARE_WITH_TIMEOUT(kmp::storedVersion(m_home->path()), QStringLiteral("3"), 15000);
    // The announcement of version 3 itself reached the successor: it resumed the stream
    // after the last event its predecessor handed on.
    QTRY_VERIFY2_WITH_TIMEOUT(
        successor->linesWith(QStringLiteral("push message: "), mark).size() == 1 &&
            successor->linesWith(QStringLiteral("push message: "), mark)
                .first()
                .text.contains(QStringLiteral("\"ver\":3")),
        qPrintable(successor->allText()), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(openStreams(*m_server), 1, 10000);
    // The two left stand by, none took a second stream.
    QCOMPARE(hostsWith(QStringLiteral("push stream subscribed"), mark), 1);
    QCOMPARE(hostsWith(QStringLiteral("push message: "), mark), 1);
}

QTEST_GUILESS_MAIN(tst_MpPushFollow)
#include "tst_mppushfollow.moc"
