// A push message announcing a new version reaches the one of three host processes of a
// home that follows the home's push stream (the others stand by): it downloads the
// version (within a second of the message), the others are woken by its notify record
// and pick the new data up without downloading.
#include "kmultiprocessfixture.h"

#include <QtTest>

#include <memory>
#include <vector>

class tst_MpPush : public QObject
{
    Q_OBJECT
private slots:
    void cleanup();
    void onePushOneDownloadOthersWoken();

private:
    int linesEverywhere(const QString& needle, qint64 sinceMs = 0) const;
    QString transcript() const;

    std::unique_ptr<KServerProcess> m_server;
    std::unique_ptr<QTemporaryDir> m_home;
    std::vector<std::unique_ptr<KHostProcess>> m_hosts;
};

int tst_MpPush::linesEverywhere(const QString& needle, qint64 sinceMs) const
{
    int n = 0;
    for (const auto& host : m_hosts) {
        n += host->count(needle, sinceMs);
    }
    return n;
}

QString tst_MpPush::transcript() const
{
    QStringList parts;
    for (const auto& host : m_hosts) {
        parts.append(host->allText());
    }
    return parts.join(QLatin1Char('\n'));
}

void tst_MpPush::cleanup()
{
    m_hosts.clear();
    m_server.reset();
    m_home.reset();
}

void tst_MpPush::onePushOneDownloadOthersWoken()
{
    m_server = std::make_unique<KServerProcess>();
    QVERIFY(kmp::startServer(*m_server));
    m_home = std::make_unique<QTemporaryDir>();
    QVERIFY(m_home->isValid());
    // For a look at the shared log after a failure.
    m_home->setAutoRemove(!qEnvironmentVariableIsSet("KPELLIX_KEEP_HOME"));
    // A long interval: no timer fires during the test, only the push message acts.
    QVERIFY(kmp::initHome(m_home->path(), m_server->baseUrl(), 600));
    const QString push = m_server->baseUrl() + QStringLiteral("/api/v4/push?pids=60");
    for (const char* tag : {"A", "B", "C"}) {
        m_hosts.push_back(std::make_unique<KHostProcess>(
            m_home->path(), QString::fromLatin1(tag), QStringList{QStringLiteral("--push"), push}));
        QVERIFY(m_hosts.back()->start());
    }
    QTRY_COMPARE_WITH_TIMEOUT(kmp::storedVersion(m_home->path()), QStringLiteral("1"), 20000);
    // Start-up is over everywhere (each host ran its start-up sequence or was woken by
    // the record of the one that did) and every host follows the push stream.
    // One stream for the home: one host follows it, the other two stand by.
    QTRY_VERIFY_WITH_TIMEOUT(linesEverywhere(QStringLiteral("push stream subscribed: 60")) == 1 &&
                                 linesEverywhere(QStringLiteral("standing by")) == 2,
                             10000);
    for (const auto& host : m_hosts) {
        QTRY_VERIFY_WITH_TIMEOUT(host->count(QStringLiteral("StartupRequest workflow ended")) +
                                         host->count(QStringLiteral("woken: ")) >=
                                     1,
                                 10000);
    }
    QCOMPARE(linesEverywhere(QStringLiteral("downloaded")), 1);  // the start-up one

    const qint64 published = kmp::lineMark();
    QCOMPARE(kmp::publishSample(*m_server, 2), 2);
    QTRY_VERIFY_WITH_TIMEOUT(linesEverywhere(QStringLiteral("push message: "), published) == 1,
                             5000);
    QTRY_VERIFY_WITH_TIMEOUT(linesEverywhere(QStringLiteral("downloaded"), published) >= 1, 5000);

    KHostProcess* downloader = nullptr;
    for (const auto& host : m_hosts) {
        if (host->count(QStringLiteral("downloaded"), published) > 0) {
            downloader = host.get();
        }
    }
    QVERIFY(downloader);
    // The others learn about the new data from the notify record, not from a download.
    for (const auto& host : m_hosts) {
        if (host.get() != downloader) {
            QTRY_VERIFY_WITH_TIMEOUT(
                host->count(QStringLiteral("woken: another process stored new configuration"),
                            published) >= 1,
                5000);
        }
    }
    const QString stored = kmp::storedVersion(m_home->path());
    if (stored != QLatin1String("2")) {
        qInfo("%s", qPrintable(transcript()));
    }
    QCOMPARE(stored, QStringLiteral("2"));
    // Every host has now seen the message and the stored version 2; any further download
    // would have shown by now.
    QVERIFY2(linesEverywhere(QStringLiteral("downloaded"), published) == 1,
             qPrintable(transcript()));

    const KHostLine download =
        downloader->linesWith(QStringLiteral("downloaded"), published).first();
    QVERIFY2(download.text.endsWith(QStringLiteral("NoError")), qPrintable(download.text));
    // The follower that got the message is the one that downloaded.
    QCOMPARE(downloader->count(QStringLiteral("push message: "), published), 1);
    const qint64 firstPush =
        downloader->linesWith(QStringLiteral("push message: "), published).first().receivedMs;
    const qint64 pushToDownload = download.receivedMs - firstPush;
    QVERIFY2(pushToDownload <= 1000, qPrintable(QString::number(pushToDownload)));
    QVERIFY(downloader->linesWith(QStringLiteral("push message: "), published).first().receivedMs <=
            download.receivedMs);

    QStringList others;
    for (const auto& host : m_hosts) {
        if (host.get() != downloader) {
            others.append(
                QStringLiteral("%1 (%2 lock refusals)")
                    .arg(host->tag())
                    .arg(host->count(QStringLiteral("another process holds the request lock"),
                                     published)));
        }
    }
    qInfo("%s downloaded %lld ms after the first push message line; woken: %s",
          qPrintable(downloader->tag()), static_cast<long long>(pushToDownload),
          qPrintable(others.join(QStringLiteral(", "))));
}

QTEST_GUILESS_MAIN(tst_MpPush)
#include "tst_mppush.moc"
