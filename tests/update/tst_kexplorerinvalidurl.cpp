// A probe URL that does not parse (the host's domain has a port out of range) fails the
// probe at once with "invalid url", before the network module is asked for anything.
// Its own process: the endpoint templates are formed once per process.
#include <khost/hostruntime.h>
#include <khosttestmain.h>
#include "khosttestruntime.h"

#include "kwirefakes.h"
#include "protocol/kendpoints.h"
#include "protocol/krequesterror.h"
#include "update/kpellixconfigupdater.h"
#include "update/kpellixidsupdater.h"
#include "update/kpellixupdateexplorer.h"

#include <QtTest>

class TestKExplorerInvalidUrl : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // Ports end at 65535, so QUrl rejects 99999 and URLs built on this base are invalid. Both
        // domains get it before the first slot asks for an endpoint; a template formed earlier
        // would keep another base.
        khosttest::runtime().setDomainUrl(QStringLiteral("office_config_cdn"),
                                          QStringLiteral("http://127.0.0.1:99999"));
        khosttest::runtime().setDomainUrl(QStringLiteral("office_config_api"),
                                          QStringLiteral("http://127.0.0.1:99999"));
    }

    void probeFailsAtOnce()
    {
        // Checks the premise first: if this URL were valid, the rest of the slot would test
        // something else.
        QVERIFY(!verUrl(60).isValid());
        auto* fake = new KFakeManager;
        // The shared pointer owns the fake and ends it through release(); the raw pointer is valid
        // for the counters while the shared one lives.
        QSharedPointer<INetworkManager> manager(fake, [](INetworkManager* m) { m->release(); });
        auto explorer = QSharedPointer<KPellixUpdateExplorer>::create();
        QList<KPellixProbeResponse> received;
        QList<bool> success;
        connect(explorer.data(), &KPellixUpdateExplorer::probeResponseReceived, this,
                [&](bool ok, const KPellixProbeResponse& response) {
                    success.append(ok);
                    received.append(response);
                });
        explorer->explore(KPellixProbeRequest{60, 3}, manager.toWeakRef());
        // No event loop runs between the call and this check, so the record must have been emitted
        // inside explore(). The size is checked before first(), which must not be called on an
        // empty list.
        QCOMPARE(received.size(), 1);
        QCOMPARE(success.first(), false);
        QCOMPARE(received.first().kind, int(KRequestError::InvalidUrl));
        QCOMPARE(received.first().message, QStringLiteral("invalid url"));
        // Zero here means the URL was judged before a request object was asked for.
        QCOMPARE(fake->createCalls, 0);
    }

    void idsFailsAtOnce()
    {
        auto* fake = new KFakeManager;
        QSharedPointer<INetworkManager> manager(fake, [](INetworkManager* m) { m->release(); });
        auto updater = QSharedPointer<KPellixIdsUpdater>::create();
        QList<KPellixIdsResponse> received;
        connect(updater.data(), &KPellixIdsUpdater::idsResponseRecevied, this,
                [&](bool, const KPellixIdsResponse& response) { received.append(response); });
        // A default request is enough, since the URL fails on its domain whatever the request
        // holds.
        updater->request(KPellixIdsRequest(), manager.toWeakRef());
        QCOMPARE(received.size(), 1);
        QCOMPARE(received.first().kind, int(KRequestError::InvalidUrl));
        QCOMPARE(received.first().message, QStringLiteral("invalid url"));
        QCOMPARE(fake->createCalls, 0);
    }

    // Download URLs come from the probe answer: only absolute http(s) URLs with a host
    // reach the network module; everything else takes the invalid-URL path at once.
    void downloadNeedsAbsoluteHttpUrl_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("sent");
        QTest::newRow("relative") << QStringLiteral("api/v4/download/60/full/1") << false;
        QTest::newRow("scheme-relative") << QStringLiteral("//cdn.example/full/1") << false;
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("ftp") << QStringLiteral("ftp://127.0.0.1/full/1") << false;
        QTest::newRow("file") << QStringLiteral("file:///etc/passwd") << false;
        QTest::newRow("http without host") << QStringLiteral("http:///full/1") << false;
        QTest::newRow("http") << QStringLiteral("http://127.0.0.1:9/full/1") << true;
        QTest::newRow("https, scheme in capitals")
            << QStringLiteral("HTTPS://cdn.example/full/1") << true;
    }

    void downloadNeedsAbsoluteHttpUrl()
    {
        QFETCH(QString, url);
        QFETCH(bool, sent);
        auto* fake = new KFakeManager;
        QSharedPointer<INetworkManager> manager(fake, [](INetworkManager* m) { m->release(); });
        auto updater = QSharedPointer<KPellixConfigUpdater>::create();
        QList<KPellixConfigResponse> received;
        connect(updater.data(), &KPellixConfigUpdater::configResponseRecevied, this,
                [&](bool, const KPellixConfigResponse& response) { received.append(response); });
        updater->download(QUrl(url, QUrl::TolerantMode), manager.toWeakRef());
        // The predicate is checked next to download() with the same expectation, so the two cannot
        // drift apart unnoticed.
        QCOMPARE(isRequestUrl(QUrl(url, QUrl::TolerantMode)), sent);
        if (sent) {
            QCOMPARE(fake->sendCalls, 1);
            // The fake holds back its answer in this mode, so any record at this point would be a
            // failure the updater reported by itself.
            QVERIFY(received.isEmpty());
        } else {
            QCOMPARE(fake->createCalls, 0);
            QCOMPARE(received.size(), 1);
            QCOMPARE(received.first().kind, int(KRequestError::InvalidUrl));
            QCOMPARE(received.first().message, QStringLiteral("invalid url"));
        }
    }
};

KPELLIX_HOST_TEST_MAIN(TestKExplorerInvalidUrl)
#include "tst_kexplorerinvalidurl.moc"
