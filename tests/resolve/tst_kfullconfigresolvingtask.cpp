// The full resolving task on a request context: a repeated key is no failure (the task
// succeeds and the data is stored by the update task that follows, against the real
// store), and a failed resolve leaves the context's previous full result as it was.
// Both resolving kinds share their run(): a missing or unresolvable document ends a full
// resolve as fatal and a diff resolve as tolerable (a supplementary full download follows).
#include "kresolvetestutil.h"

#include "khosttestmain.h"
#include "khosttestruntime.h"
#include "kworkflowtesttools.h"
#include "localdata/klocalconfigfullupdatetask.h"
#include "resolve/kdiffconfigresolvingtask.h"
#include "resolve/kfullconfigresolver.h"
#include "resolve/kfullconfigresolvingtask.h"
#include "update/ksupfullconfigupdatetask.h"
#include "workflow/krequestcontext.h"

#include <khost/hostruntime.h>
#include <runlib/kcc.h>

#include <QSignalSpy>
#include <QtTest>

using resolvetest::describe;
using resolvetest::document;

namespace {

// Each test builds a request context around a document text, runs a resolving task on it until it
// finishes, and then reads the outcome from the task's status, from the context and, in one test,
// from the store. The context is the shared state: the task takes its document from configResponse
// and leaves its verdict in resolveError. Asking nextTask() comes after the run, and the follow-up
// it returns is run the same way. resolvingEvent() ties a logged event back to its context through
// the workflow id.
const qint64 kProject = 44;

// Turns one run into one status value. A run that sends no finished signal within 10 seconds, or
// sends it more than once, is reported as Fatal, so Success and Tolerable also mean that the
// signal came exactly once.
KPellixTask::TaskExecStatus runTask(KPellixTask& task)
{
    // The spy has to be connected before start(), or a signal sent from inside start() would be
    // missed.
    QSignalSpy finished(&task, &KPellixTask::finished);
    task.start();
    // wait() waits for a further signal, so it is skipped when the task has already finished
    // inside start(); otherwise such a run would sit out the whole timeout.
    if (finished.isEmpty() && !finished.wait(10000)) {
        return KPellixTask::Fatal;
    }
    return finished.count() == 1 ? task.status() : KPellixTask::Fatal;
}

QSharedPointer<KRequestContext> contextWith(const QString& doc)
{
    auto context = QSharedPointer<KRequestContext>::create();
    context->projectId = kProject;
    // The current time in milliseconds serves as the id by which resolvingEvent() tells this run's
    // event from those of runs started at other times.
    context->workflowId = QDateTime::currentMSecsSinceEpoch();
    // The stored data repeats this version as "5" under config/ver.
    context->probeResponse.version = 5;
    context->probeResponse.fullUrl = QStringLiteral("http://127.0.0.1:1/full");
    context->configResponse.data =
        KJsonIndex(QJsonDocument(document(doc)).toJson(QJsonDocument::Compact));
    return context;
}

// Returns the first event with this workflow id. An empty object means that there is none yet,
// which is what the caller polls for.
QJsonObject resolvingEvent(qint64 workflowId)
{
    for (const QJsonObject& e : wftest::events(QStringLiteral("kpellix_configresolving"))) {
        // The event carries the id as a JSON string, so the number is converted to text; reading a
        // JSON number with toString() would give an empty string.
        if (e.value(QStringLiteral("workflow_id")).toString() == QString::number(workflowId)) {
            return e;
        }
    }
    return QJsonObject();
}

}  // namespace

class TestKFullConfigResolvingTask : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void repeatedKeySucceedsAndIsStored();
    void failedResolveKeepsThePreviousResult();
    void eachKindEndsWithItsOwnStatus_data();
    void eachKindEndsWithItsOwnStatus();
};

void TestKFullConfigResolvingTask::initTestCase()
{
    // The list names the same project number as kProject. A failure here stops the whole run,
    // because Qt Test skips the test functions when initTestCase() fails.
    QVERIFY(runlib::kcc::flushWrite(QStringLiteral("zavazezaz/common/vane_switch"),
                                    QStringLiteral("{\"kpellix\":[44]}")));
}

void TestKFullConfigResolvingTask::repeatedKeySucceedsAndIsStored()
{
    // Apart from the repeated key the document adds up: two modules, and for each one two bytes of
    // attrs, two of value and one of key, which makes 2 * 5 = 10 total bytes.
    const QSharedPointer<KRequestContext> context = contextWith(
        "{'verification':{'m_count':2,'mg_count':0,'total_bytes':10},"
        "'modules':{'101':{'attrs':'a1','value':'v1','key':'k','md5':'MD5(101,a1,v1)'},"
        "'102':{'attrs':'a2','value':'v2','key':'k','md5':'MD5(102,a2,v2)'}}}");
    KFullConfigResolvingTask task(context, QSharedPointer<INetworkManager>());
    QCOMPARE(runTask(task), KPellixTask::Success);
    // The status and the error are separate results: the repeat is recorded in the context
    // although the task ends with Success.
    QCOMPARE(int(context->resolveError.code), int(ResolveErrorCode::IdKeyError));
    QCOMPARE(context->resolveError.message,
             QStringLiteral("k key is repeated. existed id is 101, current id is 102"));
    // The event may show up after the task has finished, so it is polled for up to 10 seconds
    // before its error field is read.
    QTRY_VERIFY_WITH_TIMEOUT(!resolvingEvent(context->workflowId).isEmpty(), 10000);
    QCOMPARE(resolvingEvent(context->workflowId).value(QStringLiteral("error")).toString(),
             QStringLiteral("IdKeyError"));

    // The complete result goes on to the store.
    QSharedPointer<KPellixTask> next = task.nextTask();
    QVERIFY(qobject_cast<KLocalConfigFullUpdateTask*>(next.data()));
    QCOMPARE(runTask(*next), KPellixTask::Success);
    // Pending writes are waited for before the store is read, since the end of the task alone does
    // not show that they have arrived.
    khosttest::runtime().waitForStoreWrites();
    QVariantMap keys;
    QVERIFY(khosttest::runtime().readStore(QStringLiteral("kpx_44_id_key"), keys));
    // The later module wins the key: k first led to 101 and now leads to 102. Only the key mapping
    // is replaced; the data of both modules is still stored, as the next checks show.
    QCOMPARE(keys, (QVariantMap{{"k", "102"}}));
    QVariantMap data;
    QVERIFY(khosttest::runtime().readStore(QStringLiteral("kpx_44_data"), data));
    QCOMPARE(data.value(QStringLiteral("101/value")).toString(), QStringLiteral("v1"));
    QCOMPARE(data.value(QStringLiteral("102/value")).toString(), QStringLiteral("v2"));
    QCOMPARE(data.value(QStringLiteral("config/ver")).toString(), QStringLiteral("5"));
}

void TestKFullConfigResolvingTask::failedResolveKeepsThePreviousResult()
{
    // Only the module count is wrong: 3 announced, 1 present. The 4 bytes fit a1 and v1, so the
    // failure can be pinned to the count message.
    const QSharedPointer<KRequestContext> context = contextWith(
        "{'verification':{'m_count':3,'mg_count':0,'total_bytes':4},"
        "'modules':{'101':{'attrs':'a1','value':'v1','md5':'MD5(101,a1,v1)'}}}");
    ResolveError earlierError;
    context->fullResult = resolveFullConfig(
        document("{'verification':{'m_count':1,'mg_count':0,'total_bytes':5},"
                 "'modules':{'109':{'attrs':'a9','value':'v9','key':'z','md5':'MD5(109,a9,v9)'}}}"),
        kProject, earlierError);
    QCOMPARE(int(earlierError.code), 0);
    const QStringList before = describe(context->fullResult);
    // Makes sure that the snapshot has content; two empty descriptions would compare equal later
    // and prove nothing.
    QVERIFY(before.contains(QStringLiteral("key:z=109")));

    KFullConfigResolvingTask task(context, QSharedPointer<INetworkManager>());
    QCOMPARE(runTask(task), KPellixTask::Fatal);
    QCOMPARE(int(context->resolveError.code), int(ResolveErrorCode::ConfigVerifyFailed));
    QCOMPARE(context->resolveError.message,
             QStringLiteral("module count verify failed. supposed count: 3, real count: 1."));
    QCOMPARE(describe(context->fullResult), before);
    QCOMPARE(context->fullResult.projectId, kProject);
}

void TestKFullConfigResolvingTask::eachKindEndsWithItsOwnStatus_data()
{
    QTest::addColumn<bool>("diff");
    QTest::addColumn<QString>("doc");
    // The status travels as an int, so the column needs no metatype for the enum.
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("url");
    const QString unresolvable = QStringLiteral("{'modules':{}}");
    QTest::newRow("full without document") << false << QString() << int(KPellixTask::Fatal)
                                           << QStringLiteral("http://127.0.0.1:1/full");
    QTest::newRow("full unresolvable") << false << unresolvable << int(KPellixTask::Fatal)
                                       << QStringLiteral("http://127.0.0.1:1/full");
    QTest::newRow("diff without document") << true << QString() << int(KPellixTask::Tolerable)
                                           << QStringLiteral("http://127.0.0.1:1/diff");
    QTest::newRow("diff unresolvable") << true << unresolvable << int(KPellixTask::Tolerable)
                                       << QStringLiteral("http://127.0.0.1:1/diff");
}

void TestKFullConfigResolvingTask::eachKindEndsWithItsOwnStatus()
{
    QFETCH(bool, diff);
    QFETCH(QString, doc);
    QFETCH(int, status);
    QFETCH(QString, url);
    // A row without a text gets an empty JSON object as its document.
    const QSharedPointer<KRequestContext> context =
        contextWith(doc.isEmpty() ? QStringLiteral("{}") : doc);
    // Both addresses are set in every row, so documentUrl() shows which one the task's kind picks.
    context->probeResponse.diffUrl = QStringLiteral("http://127.0.0.1:1/diff");
    QScopedPointer<KConfigResolvingTask> task;
    if (diff) {
        task.reset(new KDiffConfigResolvingTask(context, QSharedPointer<INetworkManager>()));
    } else {
        task.reset(new KFullConfigResolvingTask(context, QSharedPointer<INetworkManager>()));
    }
    QCOMPARE(int(runTask(*task)), status);
    QCOMPARE(task->documentUrl(), url);
    // The error is checked just for the rows that bring a document text; for the others the status
    // and the address are the whole expectation.
    if (!doc.isEmpty()) {
        QVERIFY(!context->resolveError.passed());
    }
    const QSharedPointer<KPellixTask> next = task->nextTask();
    if (diff) {
        QVERIFY(qobject_cast<KSupFullConfigUpdateTask*>(next.data()));
    }
}

KPELLIX_HOST_TEST_MAIN(TestKFullConfigResolvingTask)

#include "tst_kfullconfigresolvingtask.moc"
