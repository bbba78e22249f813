// Every fault the server can inject ends the request workflow on its error path, with
// the error pair of the failing step in the context and the three stores byte for byte
// as they were. The store holds version 1 and the server offers version 2 throughout,
// so every run goes as far as the faulty step.
#include "kchainfixture.h"

#include "khosttestmain.h"
#include "protocol/krequesterror.h"
#include "workflow/krequestcontext.h"

#include <runlib/kcc.h>

#include <QJsonDocument>
#include <QtTest>

using namespace chaintest;

class TestChainFaults : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void faultEndsOnErrorPath_data();
    void faultEndsOnErrorPath();
    void storeStillSyncsAfterFaults();

private:
    ChainFixture m_fixture;
};

void TestChainFaults::initTestCase()
{
    QVERIFY(m_fixture.start(1, 1500));
    const RunResult startup = m_fixture.run(KRequestWorkflow::StartupRequest);
    QVERIFY(startup.finished);
    QCOMPARE(startup.errors.size(), 0);
    QCOMPARE(ChainFixture::snapshot().value(dataStore()).value("config/ver").toString(),
             QStringLiteral("1"));
    QCOMPARE(m_fixture.publish(sampleSource(2)), qint64(2));
}

void TestChainFaults::cleanupTestCase()
{
    m_fixture.stop();
}

void TestChainFaults::cleanup()
{
    QVERIFY(m_fixture.clearFaults());
    QCOMPARE(
        m_fixture.adminPost(QStringLiteral("/admin/ratelimit"), R"({"capacity":10,"per_sec":1})"),
        200);
}

void TestChainFaults::faultEndsOnErrorPath_data()
{
    QTest::addColumn<QString>("endpoint");  // probe, ids, diff, full; "ratelimit" for 429
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("value");     // status, delay_ms or keep_bytes
    QTest::addColumn<QString>("step");  // which response carries the error
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("message");  // the message starts with this
    QTest::addColumn<QString>("trailEnd");

    const QString probeTrail = QStringLiteral("UpdateExplore#");
    const QString idsTrail = QStringLiteral("UpdateExplore#IdsUpdate#");
    // The first download run stores the ids answer in the ids cache (LocalDataUpdate#);
    // later ones are answered from it and go straight to the download.
    const QString diffTrail = QStringLiteral("IdsUpdate#DiffConfigUpdate#");
    const QString fullTrail =
        QStringLiteral("DiffConfigUpdate#DiffConfigResolve#SupFullConfigUpdate#");

    QTest::newRow("probe HTTP 500")
        << "probe"
        << "status" << 500 << "probe" << int(KRequestError::HttpError) << "" << probeTrail;
    QTest::newRow("probe malformed JSON")
        << "probe"
        << "malformed_json" << 0 << "probe" << int(KRequestError::BodyCorrupted)
        << "repsonse body corrupted" << probeTrail;
    QTest::newRow("probe closed connection")
        << "probe"
        << "close" << 0 << "probe" << int(KRequestError::NetworkError) << "" << probeTrail;
    QTest::newRow("probe time-out")
        << "probe"
        << "delay" << 4000 << "probe" << int(KRequestError::NetworkError) << "" << probeTrail;
    QTest::newRow("ids HTTP 500") << "ids"
                                  << "status" << 500 << "ids" << int(KRequestError::HttpError) << ""
                                  << idsTrail;
    QTest::newRow("ids 429 with retry-after")
        << "ratelimit"
        << "" << 0 << "ids" << int(KRequestError::HttpError) << "" << idsTrail;
    QTest::newRow("ids malformed JSON")
        << "ids"
        << "malformed_json" << 0 << "ids" << int(KRequestError::BodyCorrupted)
        << "repsonse body corrupted" << idsTrail;
    QTest::newRow("ids closed connection")
        << "ids"
        << "close" << 0 << "ids" << int(KRequestError::NetworkError) << "" << idsTrail;
    QTest::newRow("ids time-out") << "ids"
                                  << "delay" << 4000 << "ids" << int(KRequestError::NetworkError)
                                  << "" << idsTrail;
    QTest::newRow("diff HTTP 500")
        << "diff"
        << "status" << 500 << "config" << int(KRequestError::HttpError) << "" << diffTrail;
    QTest::newRow("diff wrong etag")
        << "diff"
        << "wrong_etag" << 0 << "config" << int(KRequestError::EtagError) << "etag not matched"
        << diffTrail;
    QTest::newRow("diff truncated body")
        << "diff"
        << "truncate" << -1 << "config" << int(KRequestError::BodyCorrupted) << "config data"
        << diffTrail;
    QTest::newRow("diff corrupted body")
        << "diff"
        << "corrupt" << 0 << "config" << int(KRequestError::BodyCorrupted) << "config data"
        << diffTrail;
    QTest::newRow("diff document not JSON")
        << "diff"
        << "malformed_json" << 0 << "config" << int(KRequestError::BodyCorrupted)
        << "config data transfer to json object failed" << diffTrail;
    QTest::newRow("diff closed connection")
        << "diff"
        << "close" << 0 << "config" << int(KRequestError::NetworkError) << "" << diffTrail;
    QTest::newRow("diff time-out")
        << "diff"
        << "delay" << 4000 << "config" << int(KRequestError::NetworkError) << "" << diffTrail;
    QTest::newRow("supplementary full HTTP 500")
        << "full"
        << "status" << 500 << "config" << int(KRequestError::HttpError) << "" << fullTrail;
    QTest::newRow("supplementary full wrong etag")
        << "full"
        << "wrong_etag" << 0 << "config" << int(KRequestError::EtagError) << "etag not matched"
        << fullTrail;
    QTest::newRow("supplementary full truncated")
        << "full"
        << "truncate" << -1 << "config" << int(KRequestError::BodyCorrupted) << "config data"
        << fullTrail;
    QTest::newRow("supplementary full closed")
        << "full"
        << "close" << 0 << "config" << int(KRequestError::NetworkError) << "" << fullTrail;
}

void TestChainFaults::faultEndsOnErrorPath()
{
    QFETCH(QString, endpoint);
    QFETCH(QString, mode);
    QFETCH(int, value);
    QFETCH(QString, step);
    QFETCH(int, kind);
    QFETCH(QString, message);
    QFETCH(QString, trailEnd);

    if (endpoint == QLatin1String("ratelimit")) {
        // One token and almost no refill. Two ids requests for a push message (pass 15)
        // get through, the second one into debt, which only the "X-Ratelimit-Pass" they
        // carry allows; then the scheduled one (pass 0) is refused.
        QCOMPARE(m_fixture.adminPost(QStringLiteral("/admin/ratelimit"),
                                     R"({"capacity":1,"per_sec":0.001})"),
                 200);
        for (int i = 0; i < 2; ++i) {
            const RunResult warmUp = m_fixture.run(KRequestWorkflow::MessageDriven, true);
            QVERIFY(warmUp.finished);
            QCOMPARE(warmUp.errors.size(), 0);
            QCOMPARE(warmUp.context->idsRequest.rateLimitPass, 15);
            QCOMPARE(warmUp.trail, QStringLiteral("IdsUpdate#LocalDataUpdate#"));
        }
    } else if (endpoint == QLatin1String("full")) {
        // A byte measure the diff does not fit sends the run to the supplementary download.
        runlib::kcc::WriteOptions options;
        options.store = dataStore();
        QVERIFY(runlib::kcc::flushWrite(QStringLiteral("config/len"), QStringLiteral("99999"), {},
                                        {}, options));
    }
    if (endpoint != QLatin1String("ratelimit")) {
        // libcurl sends a request again, once, when a reused connection closes before
        // any answer: a dropped connection must be dropped twice to reach the client.
        const int count = mode == QLatin1String("close") ? 2 : 1;
        QJsonObject fault{{"endpoint", endpoint}, {"mode", mode}, {"count", count}};
        if (mode == QLatin1String("status"))
            fault.insert("status", value);
        if (mode == QLatin1String("delay"))
            fault.insert("delay_ms", value);
        if (mode == QLatin1String("truncate"))
            fault.insert("keep_bytes", value);
        QVERIFY(m_fixture.armFault(fault));
    }

    StoreSnapshot before = ChainFixture::snapshot();
    const RunResult run = m_fixture.run(KRequestWorkflow::ScheduledRequest);
    QVERIFY(run.finished);
    QVERIFY2(run.outcomes.isEmpty() && run.errors.size() == 1, qPrintable(run.trail));
    QCOMPARE(run.errors.first().requestType, int(KRequestWorkflow::ScheduledRequest));
    QVERIFY2(run.trail.endsWith(trailEnd) ||
                 run.trail.endsWith(QString(trailEnd).replace(
                     QStringLiteral("IdsUpdate#"), QStringLiteral("IdsUpdate#LocalDataUpdate#"))),
             qPrintable(run.trail));

    int actualKind = 0;
    QString actualMessage;
    if (step == QLatin1String("probe")) {
        actualKind = run.context->probeResponse.kind;
        actualMessage = run.context->probeResponse.message;
    } else if (step == QLatin1String("ids")) {
        actualKind = run.context->idsResponse.kind;
        actualMessage = run.context->idsResponse.message;
    } else {
        actualKind = run.context->configResponse.kind;
        actualMessage = run.context->configResponse.message;
    }
    QVERIFY2(actualKind == kind,
             qPrintable(QStringLiteral("%1 %2").arg(actualKind).arg(actualMessage)));
    QVERIFY2(!actualMessage.isEmpty() && actualMessage.startsWith(message),
             qPrintable(actualMessage));
    if (endpoint == QLatin1String("ratelimit")) {
        // The bucket is one token in debt and regains one per 1000 s: a pass-0 request
        // gets through in 2000 s; the record has milliseconds.
        QCOMPARE(run.context->idsResponse.retryAfterMs, 2000 * 1000);
        QCOMPARE(run.errors.first().retryDelay, qint64(2000 * 1000));
    } else {
        QCOMPARE(run.errors.first().retryDelay, qint64(0));
    }

    // The failing step's event carries the same error pair, and the workflow's event the
    // trail of this run.
    const QString eventName = step == QLatin1String("probe") ? QStringLiteral("kpellix_probe")
                              : step == QLatin1String("ids")
                                  ? QStringLiteral("kpellix_ids")
                                  : QStringLiteral("kpellix_configdownload");
    const QString workflowId = QString::number(run.context->workflowId);
    QJsonObject stepEvent;
    for (const QJsonObject& event : ChainFixture::events(eventName))
        if (event.value("fields").toObject().value("workflow_id").toString() == workflowId)
            stepEvent = event.value("fields").toObject();
    QCOMPARE(stepEvent.value("error").toString(), errorText(kind));
    QCOMPARE(stepEvent.value("error_detail").toString(), actualMessage);
    QCOMPARE(stepEvent.value("request_type").toString(), QStringLiteral("ScheduledRequest"));
    QJsonObject workflowEvent;
    for (const QJsonObject& event :
         ChainFixture::events(QStringLiteral("kpellix_requestworkflowevent")))
        if (event.value("fields").toObject().value("workflow_id").toString() == workflowId)
            workflowEvent = event.value("fields").toObject();
    QCOMPARE(workflowEvent.value("task_path").toString(), run.trail);
    QCOMPARE(workflowEvent.value("terminating_cause").toString(), QStringLiteral("Completion"));

    StoreSnapshot after = ChainFixture::snapshot();
    if (step == QLatin1String("config")) {
        // A download runs after the ids cache task: the ids answer for the new version
        // is the one entry allowed to change; the configuration itself stays as it was.
        const QJsonObject cache =
            QJsonDocument::fromJson(
                after[idsStore()].take(QStringLiteral("cache")).toString().toUtf8())
                .object();
        QCOMPARE(cache.value(QStringLiteral("version")).toInt(), 2);
        before[idsStore()].remove(QStringLiteral("cache"));
    }
    QCOMPARE(after.keys(), before.keys());
    for (const QString& store : before.keys())
        QCOMPARE(after.value(store), before.value(store));
}

void TestChainFaults::storeStillSyncsAfterFaults()
{
    const RunResult run = m_fixture.run(KRequestWorkflow::ScheduledRequest);
    QVERIFY(run.finished);
    QCOMPARE(run.errors.size(), 0);
    // The last rows left a byte measure the diff does not fit: the run recovers through
    // the supplementary download and ends with exactly version 2.
    QVERIFY2(run.trail.endsWith(
                 QStringLiteral("SupFullConfigUpdate#FullConfigResolve#LocalDataUpdate#")),
             qPrintable(run.trail));
    verifyStores(2, 2);
}

KPELLIX_HOST_TEST_MAIN(TestChainFaults)
#include "tst_chainfaults.moc"
