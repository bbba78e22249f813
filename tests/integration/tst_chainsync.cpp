// The whole request chain against the real server: start-up on an empty store, the
// quiet scheduled run, an expired ids entry, published versions through the diff path,
// diffs that do not fit the store, the events of those runs and the daily usage event.
// The functions run in order on one host home and one server: each starts from the
// state the previous one left (that is the point of a chain).
#include "kchainfixture.h"

#include "khosttestmain.h"
#include "khosttestruntime.h"
#include "protocol/krequests.h"
#include "protocol/kresponses.h"
#include "settings/ksettings.h"
#include "telemetry/ktaskevents.h"
#include "workflow/krequestcontext.h"

#include <applib/applib.h>
#include <applib/kifiltermanager.h>
#include <khost/hostruntime.h>
#include <runlib/kcc.h>

#include <QDate>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

using namespace chaintest;

namespace {

// Forwards to the fixture's key, which belongs to its standard filters; filterChangeRefreshesIds()
// must compute its own key for the changed ones.
QString filterKey()
{
    return ChainFixture::filterKey();
}

// Counts by substring over the whole log, which keeps growing across the test functions, so
// callers compare against a count taken before their run.
int idsRequestsInLog(const QStringList& log)
{
    return log.filter(QStringLiteral("/api/v4/project/60/ids")).size();
}

// An event without this object yields an empty one, so a lookup in it gives an empty string and
// the comparison fails instead of crashing.
QJsonObject fieldsOf(const QJsonObject& event)
{
    return event.value(QStringLiteral("fields")).toObject();
}

}  // namespace

// The slots share one store, one server and the two members that record what was published last,
// so moving or skipping a slot changes the starting point of those after it.
class TestChainSync : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void startupOnEmptyStore();
    void quietRunSendsNoIdsRequest();
    void expiredIdsEntryAsksAgain();
    void publishedVersionTakesDiffPath_data();
    void publishedVersionTakesDiffPath();
    void unfittingDiffFallsBackToFullDownload_data();
    void unfittingDiffFallsBackToFullDownload();
    void filterChangeRefreshesIds();
    void eventsCarryCatalogueFields_data();
    void eventsCarryCatalogueFields();
    void usagePostedOncePerDayAndVersion();

private:
    ChainFixture m_fixture;
    // Version number and sample number drift apart: samples 2 and 3 are first published as
    // versions 2 and 3, then again as versions 4 and 5. Checks of the stores therefore need both
    // values.
    qint64 m_serverVersion = 1;
    int m_sampleOnServer = 1;
};

void TestChainSync::initTestCase()
{
    // Only sample 1 is on the server at first, which matches the initial values of the two members
    // and makes the first published version 2.
    QVERIFY(m_fixture.start(1));
}

void TestChainSync::cleanupTestCase()
{
    m_fixture.stop();
}

void TestChainSync::startupOnEmptyStore()
{
    // With anything already stored the probe would not send version 0 and the run would not need
    // the full download expected below.
    QVERIFY(ChainFixture::snapshot().value(dataStore()).isEmpty());
    const RunResult run = m_fixture.run(KRequestWorkflow::StartupRequest);
    QVERIFY(run.finished);
    // LocalDataUpdate# appears twice because the ids answer is written to the cache before the
    // download, and the resolved configuration after it.
    QCOMPARE(run.trail, QStringLiteral("UpdateExplore#IdsUpdate#LocalDataUpdate#FullConfigUpdate#"
                                       "FullConfigResolve#LocalDataUpdate#"));
    QCOMPARE(run.errors.size(), 0);
    QCOMPARE(run.outcomes.size(), 1);
    QCOMPARE(run.outcomes.first().requestType, int(KRequestWorkflow::StartupRequest));
    QCOMPARE(run.outcomes.first().configVersion, qint64(1));
    QVERIFY(run.outcomes.first().idsUpdateTime > 0);
    QCOMPARE(int(run.context->idsRequest.reason), int(IdsRequestReason::LocalDataNotFound));
    // The pass depends on why the ids are asked for: 10 here, 5 after a filter change, 0 for an
    // expired entry in a scheduled run.
    QCOMPARE(run.context->idsRequest.rateLimitPass, 10);
    QCOMPARE(run.context->probeRequest.version, qint64(0));
    verifyStores(1, 1);
}

void TestChainSync::quietRunSendsNoIdsRequest()
{
    // These baselines are taken before the run because the log and the events already hold the
    // entries of the start-up run.
    const int idsBefore = idsRequestsInLog(m_fixture.serverLog());
    const int idsEventsBefore = ChainFixture::events(QStringLiteral("kpellix_ids")).size();
    const StoreSnapshot before = ChainFixture::snapshot();
    const RunResult run = m_fixture.run(KRequestWorkflow::ScheduledRequest);
    QVERIFY(run.finished);
    // The IdsUpdate# step still shows in the trail although it sends nothing: the stored version
    // is current and the ids entry has not expired.
    QCOMPARE(run.trail, QStringLiteral("UpdateExplore#IdsUpdate#"));
    QCOMPARE(run.outcomes.size(), 1);
    // A "no update" answer carries no version: the outcome's version stays 0.
    QCOMPARE(run.outcomes.first().configVersion, qint64(0));
    QCOMPARE(run.outcomes.first().idsUpdateTime, qint64(0));
    QCOMPARE(run.context->probeResponse.result, int(ProbeResult::NoUpdate));
    // The probe reached the server; the ids endpoint did not.
    QTRY_VERIFY(m_fixture.serverLog().filter(QStringLiteral("/api/v4/project/60/ver")).size() >= 2);
    // Compared only after the wait above has seen two probes, one from start-up and one from this
    // run, so the log has had time to take in this run's requests.
    QCOMPARE(idsRequestsInLog(m_fixture.serverLog()), idsBefore);
    QCOMPARE(ChainFixture::events(QStringLiteral("kpellix_ids")).size(), idsEventsBefore);
    QCOMPARE(ChainFixture::snapshot(), before);
}

void TestChainSync::expiredIdsEntryAsksAgain()
{
    // One minute in the past, in milliseconds since the epoch and written as decimal text, the
    // form in which the entry is read back below.
    const QString past = QString::number(QDateTime::currentMSecsSinceEpoch() - 60000);
    runlib::kcc::WriteOptions options;
    options.store = idsStore();
    // Only the expiry is overwritten; the ids and the configuration stay valid, so expiry is the
    // one reason left for a request.
    QVERIFY(runlib::kcc::flushWrite(QStringLiteral("expiration/") + filterKey(), past, {}, {},
                                    options));
    const int idsBefore = idsRequestsInLog(m_fixture.serverLog());
    const RunResult run = m_fixture.run(KRequestWorkflow::ScheduledRequest);
    QVERIFY(run.finished);
    QCOMPARE(int(run.context->idsRequest.reason), int(IdsRequestReason::Expired));
    QCOMPARE(run.context->idsRequest.rateLimitPass, 0);
    // NoUpdate probe with fresh ids: only the ids part of the store is rewritten.
    QCOMPARE(run.trail, QStringLiteral("UpdateExplore#IdsUpdate#LocalDataUpdate#"));
    // Polls because the log line may appear later than the end of the run; the exact count also
    // rules out a second request.
    QTRY_COMPARE(idsRequestsInLog(m_fixture.serverLog()), idsBefore + 1);
    const QList<QJsonObject> idsEvents = ChainFixture::events(QStringLiteral("kpellix_ids"));
    QVERIFY(!idsEvents.isEmpty());
    // The last event is the one of this run, since events are appended as the runs go on.
    QCOMPARE(fieldsOf(idsEvents.last()).value(QStringLiteral("request_reason")).toString(),
             QStringLiteral("Expired"));
    // A missing or unreadable entry converts to 0 and fails the check that follows.
    const qint64 expiry = ChainFixture::snapshot()
                              .value(idsStore())
                              .value(QStringLiteral("expiration/") + filterKey())
                              .toString()
                              .toLongLong();
    // The renewed entry must last more than six days, that is 518,400,000 ms from now; the old
    // value, a minute in the past, cannot pass.
    QVERIFY(expiry > QDateTime::currentMSecsSinceEpoch() + 6LL * 24 * 3600 * 1000);
    verifyStores(1, 1);
}

// The row order matters: the second diff leads from sample 2 to sample 3, so it needs the store
// the first row leaves.
void TestChainSync::publishedVersionTakesDiffPath_data()
{
    QTest::addColumn<int>("sample");
    QTest::newRow("2.json: added item, key and locale, changed value") << 2;
    QTest::newRow("3.json: removed items and locales, changed key") << 3;
}

void TestChainSync::publishedVersionTakesDiffPath()
{
    QFETCH(int, sample);
    const qint64 version = m_fixture.publish(sampleSource(sample));
    // Versions are numbered without gaps, so the first row expects 1 + 1 = 2. A failed publish
    // returns 0 and stops the row here.
    QCOMPARE(version, m_serverVersion + 1);
    // Recorded before the run, because a failing check returns from the function at once and later
    // slots must still know what the server offers.
    m_serverVersion = version;
    m_sampleOnServer = sample;
    // The server picks the new file up at once (the admin endpoint stores and serves it).
    const RunResult run = m_fixture.run(KRequestWorkflow::ScheduledRequest);
    QVERIFY(run.finished);
    QCOMPARE(run.errors.size(), 0);
    // The first LocalDataUpdate# caches the ids answer, the second writes the result of the diff.
    QCOMPARE(run.trail, QStringLiteral("UpdateExplore#IdsUpdate#LocalDataUpdate#DiffConfigUpdate#"
                                       "DiffConfigResolve#LocalDataUpdate#"));
    QCOMPARE(run.context->probeResponse.version, quint64(version));
    QCOMPARE(int(run.context->idsRequest.reason), int(IdsRequestReason::VersionChanged));
    verifyStores(sample, version);
}

// Each row damages one stored entry the diff relies on, then publishes the sample that is not in
// the store: 2 over 3 as version 4, then 3 over 2 as version 5. Publishing the sample already
// stored would leave nothing to change.
void TestChainSync::unfittingDiffFallsBackToFullDownload_data()
{
    QTest::addColumn<int>("sample");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");  // empty: delete the key
    QTest::newRow("an item's md5 deleted") << 2 << QStringLiteral("1001/md5") << QString();
    QTest::newRow("config/len changed")
        << 3 << QStringLiteral("config/len") << QStringLiteral("99999");
}

void TestChainSync::unfittingDiffFallsBackToFullDownload()
{
    QFETCH(int, sample);
    QFETCH(QString, key);
    QFETCH(QString, value);
    // Guards the row itself: if the key were absent, deleting it would alter nothing and the run
    // would prove nothing.
    QVERIFY(ChainFixture::snapshot().value(dataStore()).contains(key));
    runlib::kcc::WriteOptions options;
    options.store = dataStore();
    if (value.isEmpty()) {
        runlib::kcc::IStoreService* service = runlib::kcc::service();
        QVERIFY(service);
        runlib::kcc::WriteOp op;
        op.key = key;
        op.kind = runlib::kcc::WriteOp::Delete;
        QVERIFY(service->writeOne({op}, options));
    } else {
        QVERIFY(runlib::kcc::flushWrite(key, value, {}, {}, options));
    }
    // Read back to make sure the damage is in the store before the run starts.
    const QVariantMap altered = ChainFixture::snapshot().value(dataStore());
    if (value.isEmpty())
        QVERIFY(!altered.contains(key));
    else
        QCOMPARE(altered.value(key).toString(), value);

    const qint64 version = m_fixture.publish(sampleSource(sample));
    QCOMPARE(version, m_serverVersion + 1);
    m_serverVersion = version;
    m_sampleOnServer = sample;
    const RunResult run = m_fixture.run(KRequestWorkflow::ScheduledRequest);
    QVERIFY(run.finished);
    // A diff that does not fit is not an error of the workflow: the run recovers and reports an
    // outcome. The failure shows only in the resolving event, which eventsCarryCatalogueFields()
    // looks for.
    QCOMPARE(run.errors.size(), 0);
    // No LocalDataUpdate# stands between DiffConfigResolve# and SupFullConfigUpdate#, so the
    // rejected diff is not written to the store.
    QVERIFY2(run.trail.endsWith(QStringLiteral("DiffConfigUpdate#DiffConfigResolve#"
                                               "SupFullConfigUpdate#FullConfigResolve#"
                                               "LocalDataUpdate#")),
             qPrintable(run.trail));
    // The data store is compared exactly, so this also shows that the damaged entry was replaced.
    verifyStores(sample, version);
}

void TestChainSync::filterChangeRefreshesIds()
{
    // Both values differ from the fixture's filters, so the key and the applying ids change while
    // the configuration version does not.
    const QVariantMap changed{{QStringLiteral("lang"), QStringLiteral("de")},
                              {QStringLiteral("channel"), QStringLiteral("dev")}};
    khosttest::runtime().setFilters(kProject, changed);
    const RunResult run = m_fixture.run(KRequestWorkflow::FilterChange);
    // Restored before the first check, because a failing check returns at once and would leave the
    // changed filters to the following slots.
    khosttest::runtime().setFilters(kProject, ChainFixture::filters());
    QVERIFY(run.finished);
    QCOMPARE(run.errors.size(), 0);
    // Same version: the probe finds nothing, the ids are asked for the new filters and
    // only the ids part of the store is rewritten.
    QCOMPARE(run.trail, QStringLiteral("UpdateExplore#IdsUpdate#LocalDataUpdate#"));
    QCOMPARE(int(run.context->idsRequest.reason), int(IdsRequestReason::FitersChanged));
    QCOMPARE(run.context->idsRequest.rateLimitPass, 5);
    const Expected expected =
        expectedFor(QJsonDocument::fromJson(sampleSource(m_sampleOnServer)).object(), changed);
    const QVariantMap ids = ChainFixture::snapshot().value(idsStore());
    // The store holds one ids entry per filter key, so the entry of the changed filters is looked
    // up under its own key.
    const QString key = applib::filterManager()->filterMd5(changed);
    QList<qint64> stored;
    for (const QJsonValue& id :
         QJsonDocument::fromJson(ids.value(QStringLiteral("ids/") + key).toByteArray()).array())
        stored << static_cast<qint64>(id.toDouble());
    // The stored order is not part of the check; sorting makes the lists comparable, provided
    // expectedFor() answers its ids in ascending order. A duplicate id would still fail.
    std::sort(stored.begin(), stored.end());
    QCOMPARE(stored, expected.ids);
    // Guards the test data: if both filter maps selected the same ids, the comparison above would
    // also pass for a run that ignored the change.
    QVERIFY(stored != expectedFor(QJsonDocument::fromJson(sampleSource(m_sampleOnServer)).object(),
                                  ChainFixture::filters())
                          .ids);
    // Parsed back into a map, so the order of the keys in the stored text does not matter.
    QCOMPARE(QJsonDocument::fromJson(ids.value(key + QStringLiteral("/filter")).toByteArray())
                 .object()
                 .toVariantMap(),
             changed);
    // The configuration itself is untouched.
    verifyStores(m_sampleOnServer, m_serverVersion);
}

// The rows send nothing themselves; they rely on the events that the runs of the earlier slots
// left in the host home.
void TestChainSync::eventsCarryCatalogueFields_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("fields");
    QTest::addColumn<QVariantMap>("values");  // field -> value of at least one such event
    // Shared by the four request, download and resolving events; the local update and workflow
    // events have lists of their own.
    const QStringList task{"sdk_version",           "probability",
                           "workflow_id",           "project_id",
                           "request_type",          "local_config_version",
                           "remote_config_version", "error",
                           "error_detail",          "time_spent"};
    QTest::newRow("kpellix_probe")
        << "kpellix_probe" << (task + QStringList{"result", "cdn_ip_address"})
        << QVariantMap{{"result", "Update"},
                       {"error", "NoError"},
                       {"cdn_ip_address", "127.0.0.1"},
                       {"request_type", "StartupRequest"},
                       {"project_id", "60"}};
    // The values come from different runs: LocalDataNotFound from start-up on the empty store,
    // FilterChange from the changed filters. That works because each pair is searched for
    // separately.
    QTest::newRow("kpellix_ids") << "kpellix_ids"
                                 << (task + QStringList{"local_ids_version", "request_reason",
                                                        "service_trace_id"})
                                 << QVariantMap{{"request_reason", "LocalDataNotFound"},
                                                {"error", "NoError"},
                                                {"remote_config_version", "1"},
                                                {"local_ids_version", "0"},
                                                {"request_type", "FilterChange"}};
    QTest::newRow("kpellix_configdownload")
        << "kpellix_configdownload"
        << (task + QStringList{"download_method", "url", "cdn_ip_address"})
        << QVariantMap{{"download_method", "SupFull"}, {"error", "NoError"}};
    // This pair is left by the two runs whose diff did not fit the damaged store.
    QTest::newRow("kpellix_configresolving")
        << "kpellix_configresolving"
        << (task + QStringList{"download_method", "url", "cdn_ip_address"})
        << QVariantMap{{"download_method", "Diff"}, {"error", "ConfigVerifyFailed"}};
    QTest::newRow("kpellix_localupdate")
        << "kpellix_localupdate" << QStringList{"sdk_version",
                                                "probability",
                                                "workflow_id",
                                                "project_id",
                                                "remote_config_version",
                                                "remote_ids_version",
                                                "update_method",
                                                "result",
                                                "errorcode",
                                                "time_spent"}
        << QVariantMap{{"update_method", "IdsCache"}, {"result", "Success"}, {"errorcode", "0"}};
    // This exact path belongs to the quiet run, which ended without writing anything.
    QTest::newRow("kpellix_requestworkflowevent")
        << "kpellix_requestworkflowevent"
        << QStringList{"sdk_version",  "probability", "workflow_id",       "project_id",
                       "request_type", "task_path",   "terminating_cause", "time_spent"}
        << QVariantMap{{"task_path", "UpdateExplore#IdsUpdate#"},
                       {"terminating_cause", "Completion"},
                       {"request_type", "ScheduledRequest"}};
}

void TestChainSync::eventsCarryCatalogueFields()
{
    QFETCH(QString, name);
    QFETCH(QStringList, fields);
    QFETCH(QVariantMap, values);
    const QList<QJsonObject> events = ChainFixture::events(name);
    QVERIFY(!events.isEmpty());
    for (const QJsonObject& event : events) {
        const QJsonObject f = fieldsOf(event);
        // Both lists are sorted and compared whole, so an extra field fails as much as a missing
        // one.
        QStringList present = f.keys();
        QStringList wanted = fields;
        present.sort();
        wanted.sort();
        QCOMPARE(present, wanted);
        QCOMPARE(f.value(QStringLiteral("sdk_version")).toString(), QStringLiteral("2.0.0"));
        // No sampling setting in this home: class 1, in the fields and in the post.
        QCOMPARE(f.value(QStringLiteral("probability")).toString(), QStringLiteral("1"));
        // The fields carry the probability as text, the event itself as a number; toInt() answers
        // 0 for a text value, so a wrong type fails here.
        QCOMPARE(event.value(QStringLiteral("probability")).toInt(), 1);
        QCOMPARE(f.value(QStringLiteral("project_id")).toString(), QStringLiteral("60"));
        bool ok = false;
        // Text that is not a number converts to 0, which would pass the range check alone; ok is
        // read after the conversion has set it.
        QVERIFY(f.value(QStringLiteral("time_spent")).toString().toLongLong(&ok) >= 0 && ok);
    }
    // Each pair needs one matching event, not the same event for every pair.
    for (auto it = values.begin(); it != values.end(); ++it) {
        bool seen = false;
        for (const QJsonObject& event : events)
            seen = seen || fieldsOf(event).value(it.key()).toString() == it.value().toString();
        QVERIFY2(seen, qPrintable(it.key() + QStringLiteral("=") + it.value().toString()));
    }
}

// The marker kept in the settings, a date and a version, decides whether a usage event is due;
// both must match today's run for the check to stay silent.
void TestChainSync::usagePostedOncePerDayAndVersion()
{
    const int before = ChainFixture::events(QStringLiteral("kpellix_usage")).size();
    checkDailyUsage();
    checkDailyUsage();
    // Two calls, one new event: the first stores the marker and the second finds it.
    QCOMPARE(ChainFixture::events(QStringLiteral("kpellix_usage")).size(), before + 1);
    const QJsonObject usage =
        fieldsOf(ChainFixture::events(QStringLiteral("kpellix_usage")).last());
    // QJsonObject answers its keys sorted, so the expected list must be alphabetical.
    QCOMPARE(QStringList(usage.keys()), (QStringList{"probability", "sdk_version"}));
    UsageEventInfo marker = readUsageEventInfo();
    QCOMPARE(marker.date, QDate::currentDate());
    QCOMPARE(marker.sdkVersion, QStringLiteral("2.0.0"));

    // Only the version is changed and the date stays today's, so the next event can be due to the
    // version alone.
    marker.sdkVersion = QStringLiteral("1.9.9");
    writeUsageEventInfo(marker);
    checkDailyUsage();
    QCOMPARE(ChainFixture::events(QStringLiteral("kpellix_usage")).size(), before + 2);
    QCOMPARE(readUsageEventInfo().sdkVersion, QStringLiteral("2.0.0"));
    // The previous call has put the current version back into the marker, so this one adds nothing
    // and the count stays at before + 2.
    checkDailyUsage();
    QCOMPARE(ChainFixture::events(QStringLiteral("kpellix_usage")).size(), before + 2);
}

KPELLIX_HOST_TEST_MAIN(TestChainSync)
#include "tst_chainsync.moc"
