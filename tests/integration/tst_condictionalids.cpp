// The conditional ids task's decisions, each from a prepared local store, with the real
// network module against the real server: when it asks, why, when the local ids cache
// answers instead, and what it does without a host filter manager.
#include "kchainfixture.h"

#include "khosttestmain.h"
#include "khosttestruntime.h"
#include "project/knetworkmoduleloader.h"
#include "protocol/inetworkmanager.h"
#include "protocol/krequests.h"
#include "protocol/kresponses.h"
#include "update/kcondictionalidsupdatetask.h"
#include "workflow/krequestcontext.h"

#include <applib/applib.h>
#include <applib/kifiltermanager.h>
#include <khost/hostruntime.h>
#include <runlib/kcc.h>

#include <QDateTime>
#include <QSignalSpy>
#include <QtTest>

using namespace chaintest;

namespace {

// Counts the log lines that contain the ids path. The log covers the whole server run, so the
// tests read this number before and after a task and compare the two. The project number is
// written out in the path and has to agree with kProject.
int idsRequests(const QStringList& log)
{
    return log.filter(QStringLiteral("/api/v4/project/60/ids")).size();
}

// Replaces the data and ids stores of the project by these entries.
bool replaceStores(const QVariantMap& data, const QVariantMap& ids)
{
    runlib::kcc::IStoreService* service = runlib::kcc::service();
    if (!service) {
        return false;
    }
    auto storeWrite = [](const QString& store, const QVariantMap& entries) {
        runlib::kcc::StoreWrite write;
        write.store = store;
        for (auto it = entries.constBegin(); it != entries.constEnd(); ++it) {
            runlib::kcc::WriteOp op;
            op.key = it.key();
            op.value = it.value();
            write.ops.append(op);
        }
        return write;
    };
    runlib::kcc::MultiWriteOptions options;
    // Entries left by an earlier row must go, not merge with the new ones. The row without ids
    // under the filter key follows one that stored such a list, and a "cache" record left behind
    // could answer in place of the server.
    options.overwrite = 1;
    bool ok = false;
    // The callback writes to a local variable, so the function has to wait for the store before it
    // returns. Because ok starts as false, a callback that has not run by then counts as a
    // failure.
    options.callback = [&ok](bool success, const QVariantMap&) { ok = success; };
    // Two outcomes are checked: a refused write returns false at once, while the result of an
    // accepted one is known only after the wait below.
    if (!service->write({storeWrite(dataStore(), data), storeWrite(idsStore(), ids)}, options)) {
        return false;
    }
    khosttest::runtime().waitForStoreWrites();
    return ok;
}

}  // namespace

// Runs the ids task alone instead of a whole workflow: each test prepares the stores, fills a
// request context by hand with what the probe would have left there, starts the task, then reads
// the decision from the task, the context and the server's log. All tests share one server and one
// host runtime, so a test that closes the runtime must open it again for those after it.
class TestCondictionalIds : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void decisions_data();
    void decisions();
    void noFilterManagerIsFatal();
    void olderIdsAnswerIsNoUpdate_data();
    void olderIdsAnswerIsNoUpdate();

private:
    ChainFixture m_fixture;
};

void TestCondictionalIds::initTestCase()
{
    // The server holds up to version 3: its ids answers are never older than the versions
    // the rows store (an older answer is no update).
    QVERIFY(m_fixture.start(3));
}

void TestCondictionalIds::cleanupTestCase()
{
    m_fixture.stop();
}

void TestCondictionalIds::decisions_data()
{
    QTest::addColumn<qint64>("idsVersion");     // "config/ver" of the ids store
    QTest::addColumn<qint64>("probedVersion");  // the version the probe sent
    QTest::addColumn<bool>("update");           // the probe found the server's version 1
    QTest::addColumn<bool>("idsList");          // an unexpired list for the cache filters
    QTest::addColumn<QString>("cacheKey");      // "cache" record for version 1: its filterMD5
    QTest::addColumn<bool>("requested");
    QTest::addColumn<int>("reason");
    QTest::addColumn<bool>("fromCache");
    QTest::addColumn<QString>("next");  // class of the next task, empty for none

    const QString lower = ChainFixture::filterKey();
    // The stored ids are of version 2 and the probe sent 3. That difference alone causes a
    // request, even though the list for the filters is present and unexpired.
    QTest::newRow("ids version differs from the probed version")
        << qint64(2) << qint64(3) << false << true << QString() << true
        << int(IdsRequestReason::VersionChanged) << false << "KLocalIdsPartialUpdateTask";
    // The versions agree at 3, so the missing list is the only reason left to ask.
    QTest::newRow("no ids under the cache filters' key")
        << qint64(3) << qint64(3) << false << false << QString() << true
        << int(IdsRequestReason::LocalDataNotFound) << false << "KLocalIdsPartialUpdateTask";
    QTest::newRow("valid ids: nothing asked")
        << qint64(3) << qint64(3) << false << true << QString() << false
        << int(IdsRequestReason::None) << false << "";
    // The probe found version 1 and the "cache" record is for version 1 too, so its ids are used
    // without a request. The reason is still VersionChanged: it tells why ids were needed, not
    // where they came from. The upper-case key shows that the filter comparison ignores case.
    QTest::newRow("cache filterMD5 in upper case answers")
        << qint64(3) << qint64(3) << true << true << lower.toUpper() << false
        << int(IdsRequestReason::VersionChanged) << true << "KDiffConfigUpdateTask";
    // Same as the row above except for the record's filterMD5, which is not that of the current
    // filters. The record is passed over and the server is asked.
    QTest::newRow("cache of other filters does not answer")
        << qint64(3) << qint64(3) << true << true << QStringLiteral("0123abcd") << true
        << int(IdsRequestReason::VersionChanged) << false << "KLocalIdsCacheUpdateTask";
}

void TestCondictionalIds::decisions()
{
    QFETCH(qint64, idsVersion);
    QFETCH(qint64, probedVersion);
    QFETCH(bool, update);
    QFETCH(bool, idsList);
    QFETCH(QString, cacheKey);
    QFETCH(bool, requested);
    QFETCH(int, reason);
    QFETCH(bool, fromCache);
    QFETCH(QString, next);

    const auto filters = applib::filterManager();
    QVERIFY(filters);
    QVariantMap ids{{"config/ver", QString::number(idsVersion)}};
    if (idsList) {
        // The key is worked out through the host's own filter manager, so the list lies under the
        // filters the host holds at this moment.
        const QString key = filters->filterMd5(filters->cacheFilters(kProject));
        ids.insert(QStringLiteral("ids/") + key, QByteArray("[1001]"));
        // Expiry is in milliseconds since the epoch; 3600000 puts it one hour ahead, well beyond
        // the run of a row.
        ids.insert(QStringLiteral("expiration/") + key,
                   QString::number(QDateTime::currentMSecsSinceEpoch() + 3600000));
    }
    if (!cacheKey.isEmpty()) {
        // The ids 1001 and 5 differ from the plain list [1001] stored above, so the check on the
        // response shows that they came from this record. Version 1 matches the version given to
        // the probe response below.
        ids.insert(
            QStringLiteral("cache"),
            QStringLiteral(R"({"filterMD5":"%1","ids":[1001,5],"version":1})").arg(cacheKey));
    }
    QVERIFY(replaceStores({{"config/ver", QString::number(idsVersion)}}, ids));

    auto context = QSharedPointer<KRequestContext>::create();
    context->projectId = kProject;
    context->requestType = 2;
    context->probeRequest.projectId = kProject;
    context->probeRequest.version = probedVersion;
    context->probeResponse.result = update ? ProbeResult::Update : ProbeResult::NoUpdate;
    if (update) {
        context->probeResponse.version = 1;
        context->probeResponse.diffUrl = m_fixture.baseUrl() + QStringLiteral("/diff");
        context->probeResponse.fullUrl = m_fixture.baseUrl() + QStringLiteral("/full");
    }
    const int before = idsRequests(m_fixture.serverLog());
    KCondictionalIdsUpdateTask task(context, createSharedNetworkManager());
    // The spy must exist before start(), since the task may finish inside that call. The check
    // below therefore accepts a signal already counted; waiting alone would then run into the
    // timeout.
    QSignalSpy finished(&task, &KPellixTask::finished);
    task.start();
    QVERIFY(finished.count() == 1 || finished.wait(10000));
    QCOMPARE(task.status(), KPellixTask::Success);
    // requested() is true for an answer from the cache record as well, so it does not prove
    // network use. The log count below does.
    QCOMPARE(task.requested(), requested || fromCache);
    QCOMPARE(int(context->idsRequest.reason), reason);
    QCOMPARE(context->idsResponse.fromCache, fromCache);
    if (requested) {
        // The log line may show up slightly after the task has finished, so the count is polled
        // here.
        QTRY_COMPARE(idsRequests(m_fixture.serverLog()), before + 1);
    } else {
        QCOMPARE(idsRequests(m_fixture.serverLog()), before);
    }
    if (fromCache) {
        QCOMPARE(context->idsResponse.ids, (QList<qint64>{1001, 5}));
        QCOMPARE(context->idsResponse.version, qint64(1));
    }
    // When the stored ids are still valid the task succeeds without any answer, and the result is
    // Unknown.
    QCOMPARE(context->idsResponse.result,
             (requested || fromCache) ? int(IdsResult::Update) : int(IdsResult::Unknown));
    const QSharedPointer<KPellixTask> nextTask = task.nextTask();
    QCOMPARE(nextTask ? QString::fromLatin1(nextTask->metaObject()->className()) : QString(), next);
}

void TestCondictionalIds::noFilterManagerIsFatal()
{
    // The host runtime closed: no filter manager (and no store).
    const QString home = khosttest::runtime().home();
    // The home path and the config are secured while the runtime is open, because it is closed
    // below and has to come back on the same home.
    QVERIFY(khosttest::runtime().saveConfig());
    auto context = QSharedPointer<KRequestContext>::create();
    context->projectId = kProject;
    // The task is created while the filter manager still exists; only start() meets its absence.
    KCondictionalIdsUpdateTask task(context, createSharedNetworkManager());
    QSignalSpy finished(&task, &KPellixTask::finished);
    const int before = idsRequests(m_fixture.serverLog());
    khosttest::runtime().close();
    QVERIFY(!applib::filterManager());
    task.start();
    // The outcome is kept in a variable because a failing QVERIFY returns from the function, which
    // here would leave the runtime closed for the tests that follow. The checks come after the
    // reopening.
    const bool ended = finished.count() == 1 || finished.wait(10000);
    QVERIFY(khosttest::runtime().open(home));
    QVERIFY(ended);
    QCOMPARE(task.status(), KPellixTask::Fatal);
    QVERIFY(!task.requested());
    QVERIFY(!task.nextTask());
    QCOMPARE(idsRequests(m_fixture.serverLog()), before);
}

// The server's ids answer (version 3) against stored ids of another version: an older
// answer than the stored ids is no update (nothing follows, nothing is stored, one
// warning names the address and the version); an equal or newer one goes on as ever.
void TestCondictionalIds::olderIdsAnswerIsNoUpdate_data()
{
    QTest::addColumn<qint64>("storedIds");
    QTest::addColumn<bool>("stale");
    // Against the server's version 3, stored version 5 makes the answer stale and stored version 2
    // does not.
    QTest::newRow("stored ids newer than the answer") << qint64(5) << true;
    QTest::newRow("stored ids older than the answer") << qint64(2) << false;
}

void TestCondictionalIds::olderIdsAnswerIsNoUpdate()
{
    QFETCH(qint64, storedIds);
    QFETCH(bool, stale);
    const auto filters = applib::filterManager();
    QVERIFY(filters);
    const QString key = filters->filterMd5(filters->cacheFilters(kProject));
    // The id 7 serves as a marker: if the list is still [7] at the end, nothing has overwritten
    // it.
    const QVariantMap ids{{"config/ver", QString::number(storedIds)},
                          {QStringLiteral("ids/") + key, QByteArray("[7]")}};
    QVERIFY(replaceStores({{"config/ver", QString::number(storedIds)}}, ids));
    QStringList warnings;
    khosttest::runtime().setLogObserver([&warnings](bool warning, const QString& message) {
        if (warning)
            warnings << message;
    });

    auto context = QSharedPointer<KRequestContext>::create();
    context->projectId = kProject;
    context->requestType = 2;
    context->probeRequest.projectId = kProject;
    // A probe that found nothing newer than a version the ids do not have: ids are asked.
    context->probeRequest.version = storedIds + 1;
    context->probeResponse.result = ProbeResult::NoUpdate;
    // With stored version 5 the probe sent 6, with 2 it sent 3. The two differ in both rows, so
    // both reach the server, and only the age of its answer separates them.
    KCondictionalIdsUpdateTask task(context, createSharedNetworkManager());
    QSignalSpy finished(&task, &KPellixTask::finished);
    task.start();
    QVERIFY(finished.count() == 1 || finished.wait(10000));
    khosttest::runtime().setLogObserver({});
    QCOMPARE(task.status(), KPellixTask::Success);
    QVERIFY(task.requested());
    // The answered version is kept in the response even when the answer is stale, so code that
    // follows must go by the result, not by the version.
    QCOMPARE(context->idsResponse.version, qint64(3));
    const QSharedPointer<KPellixTask> next = task.nextTask();
    // The filter text includes the stored version, for example 5, so an unrelated warning or one
    // naming another version is not counted.
    const int named =
        warnings
            .filter(QStringLiteral("answered version 3, older than the stored ids version %1")
                        .arg(storedIds))
            .size();
    if (stale) {
        QCOMPARE(context->idsResponse.result, int(IdsResult::Unknown));
        QVERIFY(!next);
        QCOMPARE(named, 1);
    } else {
        QCOMPARE(context->idsResponse.result, int(IdsResult::Update));
        QVERIFY(next);
        QCOMPARE(QString::fromLatin1(next->metaObject()->className()),
                 QStringLiteral("KLocalIdsPartialUpdateTask"));
        QCOMPARE(named, 0);
    }
    // The list is unchanged in both rows. In the newer case too, since the next task is only
    // fetched here and never started; the ids task itself does not write the answer.
    QCOMPARE(ChainFixture::snapshot()
                 .value(idsStore())
                 .value(QStringLiteral("ids/") + key)
                 .toByteArray(),
             QByteArray("[7]"));
}

KPELLIX_HOST_TEST_MAIN(TestCondictionalIds)
#include "tst_condictionalids.moc"
