// The push follower's pure rules: which URLs it follows, and the schedule of
// its reconnect pauses (caps of the full-jitter backoff).
#include <khost/push/kpushfollower.h>

#include <QtTest>

// Runs two static functions of the follower over data tables, with no follower object, network or
// GUI. Each method ending in _data fills the rows, and the method of the same name runs once per
// row.
class tst_KPushFollower : public QObject
{
    Q_OBJECT
private slots:
    void streamUrls_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("http") << QStringLiteral("http://127.0.0.1:8080/api/v4/push?pids=60")
                              << true;
        QTest::newRow("https") << QStringLiteral("https://push.example/api/v4/push?pids=60")
                               << true;
        QTest::newRow("relative") << QStringLiteral("api/v4/push?pids=60") << false;
        QTest::newRow("scheme-relative") << QStringLiteral("//push.example/api/v4/push") << false;
        QTest::newRow("ws") << QStringLiteral("ws://127.0.0.1/api/v4/push") << false;
        QTest::newRow("no host") << QStringLiteral("http:///api/v4/push") << false;
        QTest::newRow("empty") << QString() << false;
    }

    void streamUrls()
    {
        QFETCH(QString, url);
        QFETCH(bool, accepted);
        // StrictMode keeps QUrl from repairing malformed text, so the rule judges the address as
        // it is written.
        QCOMPARE(khost::KPushFollower::isStreamUrl(QUrl(url, QUrl::StrictMode)), accepted);
    }

    void backoffCaps_data()
    {
        QTest::addColumn<int>("attempt");
        QTest::addColumn<qint64>("capMs");
        // The cap starts at 500 ms and doubles per attempt: attempt 6 gives 500 * 64 = 32000. The
        // next doubling, 64000, is cut to 60000, and the cap stays there.
        const qint64 caps[] = {500, 1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
        for (int i = 0; i < int(sizeof(caps) / sizeof(caps[0])); ++i) {
            QTest::addRow("attempt %d", i) << i << caps[i];
        }
        // Doubling 500 a thousand times does not fit in 64 bits, so the limit must hold without
        // computing that product.
        QTest::newRow("attempt 1000") << 1000 << qint64(60000);
    }

    void backoffCaps()
    {
        QFETCH(int, attempt);
        QFETCH(qint64, capMs);
        QCOMPARE(khost::KPushFollower::backoffCapMs(attempt), capMs);
    }
};

QTEST_GUILESS_MAIN(tst_KPushFollower)
#include "tst_kpushfollower.moc"
