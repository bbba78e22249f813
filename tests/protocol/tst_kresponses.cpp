// Error kinds, result texts, the reply copy and the response metatypes.
#include "kqtcompat.h"
#include "protocol/inetworkmanager.h"
#include "protocol/krequesterror.h"
#include "protocol/kresponses.h"

#include <QtTest>

namespace {

// Checks the plain records and text functions that describe how a request ended: numeric kinds
// become names, records start with fixed defaults, and a network reply is copied into a value
// object. The fixed reply declared here feeds the copy test with a status and an error that differ
// from those of an empty copy, so a field left uncopied shows up. Its 429 and 7 make the HTTP,
// rate limit and network error predicates true at once. The test class has no members, so nothing
// is handed from one test to the next.
class FakeReply : public INetworkReply
{
public:
    qint64 requestId() const override { return 9; }
    int statusCode() const override { return 429; }
    int error() const override { return 7; }
    QVariantMap headers() const override
    {
        return {{QStringLiteral("X-Retry-After"), QStringLiteral("5")}};
    }
    QByteArray body() const override { return QByteArray("{}"); }
    QHostAddress remoteAddress() const override
    {
        return QHostAddress(QStringLiteral("127.0.0.1"));
    }
};

}  // namespace

class TestKResponses : public QObject
{
    Q_OBJECT

private slots:
    void errorTexts_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << int(KRequestError::NoError) << "NoError";
        QTest::newRow("1") << int(KRequestError::NetworkError) << "NetworkError";
        QTest::newRow("2") << int(KRequestError::HttpError) << "HttpError";
        QTest::newRow("3") << int(KRequestError::BodyCorrupted) << "BodyCorrupted";
        QTest::newRow("4") << int(KRequestError::RequestSeralizationFailure)
                           << "RequestSeralizationFailure";
        QTest::newRow("5") << int(KRequestError::InvalidUrl) << "InvalidUrl";
        QTest::newRow("6") << int(KRequestError::NetmodOperationError) << "NetmodOperationError";
        QTest::newRow("7") << int(KRequestError::EtagError) << "EtagError";
        // One past EtagError (7), and in the next row one below NoError (0): both ends must fall
        // back to a text.
        QTest::newRow("8") << 8 << "Unknown";
        QTest::newRow("-1") << -1 << "Unknown";
    }

    void errorTexts()
    {
        QFETCH(int, kind);
        QFETCH(QString, text);
        QCOMPARE(errorText(kind), text);
    }

    void resultTexts_data()
    {
        QTest::addColumn<bool>("probe");
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("text");
        QTest::newRow("probe update") << true << int(ProbeResult::Update) << "Update";
        QTest::newRow("probe no update") << true << int(ProbeResult::NoUpdate) << "NoUpdate";
        QTest::newRow("probe unknown") << true << int(ProbeResult::Unknown) << "Unknown";
        QTest::newRow("probe other") << true << 5 << "Unknown";
        QTest::newRow("ids update") << false << int(IdsResult::Update) << "Update";
        QTest::newRow("ids unknown") << false << int(IdsResult::Unknown) << "Unknown";
        QTest::newRow("ids other") << false << 1110 << "Unknown";
    }

    void resultTexts()
    {
        QFETCH(bool, probe);
        QFETCH(int, result);
        QFETCH(QString, text);
        // An unlisted number gives the same text as the Unknown enumerator, so the text alone
        // cannot tell the two apart.
        QCOMPARE(probe ? probeResultText(result) : idsResultText(result), text);
    }

    void recordDefaults()
    {
        const KPellixProbeResponse probe;
        // The default results, 1111 here and 1 for ids, are not 0 while kind is, so a fresh record
        // already reads as free of errors.
        QCOMPARE(probe.result, 1111);
        QCOMPARE(probe.version, quint64(0));
        QCOMPARE(probe.kind, 0);
        const KPellixIdsResponse ids;
        QCOMPARE(ids.result, 1);
        QCOMPARE(ids.retryAfterMs, 0);
        QVERIFY(!ids.fromCache);
        QCOMPARE(ids.kind, 0);
        const KPellixConfigResponse config;
        QVERIFY(config.data.isEmpty());
        QCOMPARE(config.kind, 0);
    }

    void replyCopy()
    {
        // A null reply is accepted and reads as a plain success, so the predicates cannot reveal
        // that there was no reply.
        const KPellixNetworkReply empty(nullptr);
        QCOMPARE(empty.statusCode, 200);
        QCOMPARE(empty.networkError, 0);
        QVERIFY(!empty.hasNetworkError());
        QVERIFY(!empty.isHttpError());
        QVERIFY(!empty.isTooManyRequests());

        const FakeReply fake;
        const KPellixNetworkReply copy(&fake);
        QCOMPARE(copy.statusCode, 429);
        QCOMPARE(copy.networkError, 7);
        // The copy holds the address as text, not as a QHostAddress.
        QCOMPARE(copy.remoteAddress, QStringLiteral("127.0.0.1"));
        QCOMPARE(copy.headers.value(QStringLiteral("X-Retry-After")).toString(),
                 QStringLiteral("5"));
        QCOMPARE(copy.body, QByteArray("{}"));
        QVERIFY(copy.hasNetworkError());
        QVERIFY(copy.isHttpError());
        QVERIFY(copy.isTooManyRequests());
    }

    void metaTypesRegistered()
    {
        registerResponseMetaTypes();
        registerResponseMetaTypes();
        QCOMPARE(kqtcompat::metaTypeId("KPellixProbeResponse"),
                 qMetaTypeId<KPellixProbeResponse>());
        QCOMPARE(kqtcompat::metaTypeId("KPellixIdsResponse"), qMetaTypeId<KPellixIdsResponse>());
        QCOMPARE(kqtcompat::metaTypeId("KPellixConfigResponse"),
                 qMetaTypeId<KPellixConfigResponse>());

        KPellixIdsResponse ids;
        ids.ids = {12, 12};
        ids.kind = KRequestError::EtagError;
        const QVariant carried = QVariant::fromValue(ids);
        QCOMPARE(carried.value<KPellixIdsResponse>().ids, (QList<qint64>{12, 12}));
        QCOMPARE(carried.value<KPellixIdsResponse>().kind, 7);
    }
};

QTEST_GUILESS_MAIN(TestKResponses)

#include "tst_kresponses.moc"
