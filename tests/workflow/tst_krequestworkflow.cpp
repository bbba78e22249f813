// The request workflow: lock, outcome and error records, report and termination, with
// scripted tasks writing the shared context as the real ones do.
#include "kworkflowtesttools.h"

#include "base/kthreadpoolaccess.h"
#include "ipc/kpellixsemaphoare.h"
#include "khosttestmain.h"
#include "kqtcompat.h"
#include "workflow/krequestcontext.h"
#include "workflow/krequestworkflow.h"

#include <applib/kthreadpool.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QtTest>

using namespace wftest;

namespace {

// Builds the name of the lock that a request workflow takes for its project, for example
// kpx_request_semaphore_400. The tests use it to hold the lock themselves or to see whether it is
// free, so it must match the workflow's key exactly.
QByteArray requestKey(qint64 projectId)
{
    return QByteArray("kpx_request_semaphore_") + QByteArray::number(projectId);
}

// Collects what a workflow passes to its two callbacks. A completed run fills one of the lists
// with one entry, while a terminated or refused run leaves both empty.
struct Callbacks
{
    QList<RequestWorkflowOutcome> outcomes;
    QList<RequestWorkflowError> errors;
};

// The lambdas keep a reference to callbacks, so it has to outlive the workflow. The tests declare
// it first for that reason.
void attach(KRequestWorkflow& workflow, Callbacks& callbacks)
{
    workflow.setOutcomeCallback(
        [&callbacks](const RequestWorkflowOutcome& outcome) { callbacks.outcomes << outcome; });
    workflow.setErrorCallback(
        [&callbacks](const RequestWorkflowError& error) { callbacks.errors << error; });
}

}  // namespace

class TestKRequestWorkflow : public QObject
{
    Q_OBJECT
private slots:
    void constructionFillsContext();
    void outcome_data();
    void outcome();
    void fatalTaskGivesErrorRecord();
    void destroyedWhileRunningTerminates();
    void lockHeldInProcessEndsAtOnce();
    void withoutContextEndsAtOnce();
    void outcomeMetaTypeRegistered();
};

// The constructor reads the project id from the shared context and writes the request type and
// workflow id back into it. The lock is not taken before start().
void TestKRequestWorkflow::constructionFillsContext()
{
    auto context = QSharedPointer<KRequestContext>::create();
    context->projectId = 200;
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    KRequestWorkflow workflow(KRequestWorkflow::MessageDriven, {}, context);
    QCOMPARE(workflow.projectId(), qint64(200));
    QCOMPARE(context->requestType, int(KRequestWorkflow::MessageDriven));
    QCOMPARE(context->workflowId, workflow.workflowId());
    QVERIFY(workflow.workflowId() >= before);
    QVERIFY(!workflow.holdsLock());
}

// The expected version is signed while the probe's is unsigned, and idsUpdated tells whether the
// outcome must carry an update time or 0.
void TestKRequestWorkflow::outcome_data()
{
    QTest::addColumn<int>("requestType");
    QTest::addColumn<quint64>("probeVersion");
    QTest::addColumn<int>("idsResult");
    QTest::addColumn<qint64>("expectedVersion");
    QTest::addColumn<bool>("idsUpdated");

    QTest::newRow("startup, no ids update") << int(KRequestWorkflow::StartupRequest) << quint64(42)
                                            << int(IdsResult::Unknown) << qint64(42) << false;
    QTest::newRow("scheduled, ids updated")
        << int(KRequestWorkflow::ScheduledRequest) << quint64(43) << int(IdsResult::Update)
        << qint64(43) << true;
    QTest::newRow("message driven without probe")
        << int(KRequestWorkflow::MessageDriven) << quint64(0) << int(IdsResult::Update) << qint64(0)
        << true;
    // The largest unsigned 64-bit value does not fit in qint64. It must become
    // 9223372036854775807; a plain conversion would give -1.
    QTest::newRow("version beyond signed range saturates")
        << int(KRequestWorkflow::FilterChange) << quint64(0xFFFFFFFFFFFFFFFFull)
        << int(IdsResult::Unknown) << std::numeric_limits<qint64>::max() << false;
}

void TestKRequestWorkflow::outcome()
{
    QFETCH(int, requestType);
    QFETCH(quint64, probeVersion);
    QFETCH(int, idsResult);
    QFETCH(qint64, expectedVersion);
    QFETCH(bool, idsUpdated);

    // Static because the function runs once per data row: the rows get 301, 302 and so on, each
    // with its own lock, log lines and event.
    static qint64 projectId = 300;
    ++projectId;
    auto context = QSharedPointer<KRequestContext>::create();
    context->projectId = projectId;
    auto probeA = std::make_shared<TaskProbe>();
    auto probeB = std::make_shared<TaskProbe>();
    auto first = QSharedPointer<TestTask>::create(KPellixTask::UpdateExplore, KPellixTask::Success,
                                                  TestTask::Mode::PoolThread, probeA);
    auto second = QSharedPointer<TestTask>::create(KPellixTask::IdsUpdate, KPellixTask::Success,
                                                   TestTask::Mode::MainThread, probeB);
    // The scripted work holds the context by value as a shared pointer, so the context stays alive
    // on whichever thread the task runs. The first task writes the probe's answer and the second
    // the ids result.
    first->setWork([context, probeVersion]() {
        context->probeResponse.version = probeVersion;
        context->probeResponse.result = ProbeResult::Update;
    });
    second->setWork([context, idsResult]() { context->idsResponse.result = idsResult; });
    first->setNext(second);
    second.reset();

    Callbacks callbacks;
    KRequestWorkflow workflow(static_cast<KRequestWorkflow::RequestType>(requestType), first,
                              context);
    first.reset();
    attach(workflow, callbacks);
    QSignalSpy finishedSpy(&workflow, &KPellixWorkflow::finished);
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    workflow.start();
    // The lock is taken inside start(). It is still held here because the chain completes only in
    // the wait below.
    QVERIFY(workflow.holdsLock());
    QVERIFY(finishedSpy.wait(10000));
    const qint64 after = QDateTime::currentMSecsSinceEpoch();

    QVERIFY(!workflow.holdsLock());
    QCOMPARE(callbacks.errors.size(), 0);
    QCOMPARE(callbacks.outcomes.size(), 1);
    const RequestWorkflowOutcome outcome = callbacks.outcomes.first();
    QCOMPARE(outcome.requestType, requestType);
    QCOMPARE(outcome.configVersion, expectedVersion);
    if (idsUpdated) {
        // The time is taken during the run, so it must lie between the two clock readings around
        // it.
        QVERIFY(outcome.idsUpdateTime >= before && outcome.idsUpdateTime <= after);
    } else {
        QCOMPARE(outcome.idsUpdateTime, qint64(0));
    }

    const QString typeText = requestTypeText(requestType);
    QTRY_COMPARE(projectLogLines(projectId).first(),
                 QStringLiteral("KRequestWorkflow::start|the type of %1 request workflow start")
                     .arg(typeText));
    // Polls until the event is there, so that first() below has an element to return.
    QTRY_COMPARE(workflowEvents(projectId).size(), 1);
    const QJsonObject event = workflowEvents(projectId).first();
    // toString() gives an empty string for a JSON number, so these comparisons also require the
    // ids and times to be written as strings.
    QCOMPARE(event.value("workflow_id").toString(), QString::number(workflow.workflowId()));
    QCOMPARE(event.value("request_type").toString(), typeText);
    QCOMPARE(event.value("terminating_cause").toString(), QStringLiteral("Completion"));
    QCOMPARE(event.value("task_path").toString(), QStringLiteral("UpdateExplore#IdsUpdate#"));
    QCOMPARE(event.value("time_spent").toString(), QString::number(workflow.runTime()));
    QCOMPARE(event.value("sdk_version").toString(), QStringLiteral("2.0.0"));
    QCOMPARE(event.value("probability").toString(), QStringLiteral("1"));
    // The release of the lock is looked up in the whole log, not among the project's lines.
    QTRY_VERIFY(
        logMessages().contains(QStringLiteral("kpx_request_semaphore_%1 unlocked").arg(projectId)));
}

// A fatal status ends the workflow with an error record instead of an outcome. The task also
// writes a probe version, which must not lead to an outcome.
void TestKRequestWorkflow::fatalTaskGivesErrorRecord()
{
    const qint64 projectId = 400;
    auto context = QSharedPointer<KRequestContext>::create();
    context->projectId = projectId;
    auto probe = std::make_shared<TaskProbe>();
    auto task = QSharedPointer<TestTask>::create(KPellixTask::IdsUpdate, KPellixTask::Fatal,
                                                 TestTask::Mode::PoolThread, probe);
    task->setWork([context]() {
        context->probeResponse.version = 7;
        context->idsResponse.retryAfterMs = -5000;  // kept with its sign
    });
    Callbacks callbacks;
    KRequestWorkflow workflow(KRequestWorkflow::ScheduledRequest, task, context);
    task.reset();
    attach(workflow, callbacks);
    QSignalSpy finishedSpy(&workflow, &KPellixWorkflow::finished);
    workflow.start();
    QVERIFY(finishedSpy.wait(10000));
    QCOMPARE(finishedSpy.count(), 1);
    QCOMPARE(callbacks.outcomes.size(), 0);
    QCOMPARE(callbacks.errors.size(), 1);
    QCOMPARE(callbacks.errors.first().requestType, int(KRequestWorkflow::ScheduledRequest));
    // The context's retryAfterMs arrives as the record's retryDelay, neither clamped to 0 nor made
    // positive.
    QCOMPARE(callbacks.errors.first().retryDelay, qint64(-5000));
    QCOMPARE(probe->nextTaskCalls.load(), 0);
    QTRY_COMPARE(workflowEvents(projectId).size(), 1);
    QCOMPARE(workflowEvents(projectId).first().value("terminating_cause").toString(),
             QStringLiteral("Completion"));
    const QStringList lines = projectLogLines(projectId);
    QVERIFY(
        lines.contains(QStringLiteral("KRequestWorkflow::handleError|workflow error occurred")));
    // The error is handled before the workflow finishes, so the finish line has to stay last.
    QCOMPARE(lines.last(), QStringLiteral("KPellixWorkflow::finish|workflow finished"));
    // The workflow object still exists here, so getting the lock shows that completion released
    // it, not the destructor.
    KPellixSemaphoare lock(requestKey(projectId));
    QVERIFY(lock.tryLock());
}

void TestKRequestWorkflow::destroyedWhileRunningTerminates()
{
    const qint64 projectId = 500;
    auto context = QSharedPointer<KRequestContext>::create();
    context->projectId = projectId;
    auto probe = std::make_shared<TaskProbe>();
    auto task = QSharedPointer<TestTask>::create(KPellixTask::UpdateExplore, KPellixTask::Success,
                                                 TestTask::Mode::Blocking, probe);
    Callbacks callbacks;
    auto* workflow = new KRequestWorkflow(KRequestWorkflow::ScheduledRequest, task, context);
    task.reset();
    attach(*workflow, callbacks);
    QSignalSpy finishedSpy(workflow, &KPellixWorkflow::finished);
    workflow->start();
    QVERIFY(probe->started.tryAcquire(1, 10000));
    // A second lock object with the same key is refused even within one process, which shows that
    // the running workflow holds the lock.
    KPellixSemaphoare other(requestKey(projectId));
    QVERIFY(!other.tryLock());

    delete workflow;
    // Everything up to the lock check needs no event loop: the delete itself ends the run, calls
    // neither callback and frees the lock.
    QCOMPARE(finishedSpy.count(), 0);
    QVERIFY(callbacks.outcomes.isEmpty());
    QVERIFY(callbacks.errors.isEmpty());
    QVERIFY(other.tryLock());  // released by the termination
    QTRY_COMPARE(workflowEvents(projectId).size(), 1);
    const QJsonObject event = workflowEvents(projectId).first();
    QCOMPARE(event.value("terminating_cause").toString(), QStringLiteral("Terminating"));
    // The task had started but not finished, so a task enters the path when it is run, not when it
    // completes.
    QCOMPARE(event.value("task_path").toString(), QStringLiteral("UpdateExplore#"));
    QCOMPARE(event.value("request_type").toString(), QStringLiteral("ScheduledRequest"));

    // The task now finishes with no workflow left to receive it. The outcomes are checked once
    // more after its destruction to show that nothing was delivered late.
    probe->gate.release();
    QTRY_VERIFY(probe->destroyed);
    QVERIFY(callbacks.outcomes.isEmpty());
}

// With the project's lock already taken, start() emits finished at once and runs no task. The
// caller gets neither an outcome nor an error, and neither an event nor a project log line is
// written.
void TestKRequestWorkflow::lockHeldInProcessEndsAtOnce()
{
    const qint64 projectId = 600;
    KPellixSemaphoare holder(requestKey(projectId));
    QVERIFY(holder.tryLock());
    auto context = QSharedPointer<KRequestContext>::create();
    context->projectId = projectId;
    auto probe = std::make_shared<TaskProbe>();
    Callbacks callbacks;
    {
        KRequestWorkflow workflow(
            KRequestWorkflow::FilterChange,
            QSharedPointer<TestTask>::create(KPellixTask::UpdateExplore, KPellixTask::Success,
                                             TestTask::Mode::PoolThread, probe),
            context);
        attach(workflow, callbacks);
        QSignalSpy finishedSpy(&workflow, &KPellixWorkflow::finished);
        workflow.start();
        QCOMPARE(finishedSpy.count(), 1);
    }
    // Gives a wrongly posted job and its queued signals the chance to show up before the checks
    // that nothing happened.
    threadPool()->waitForDone();
    QCoreApplication::processEvents();
    QCOMPARE(probe->runs.load(), 0);
    QVERIFY(callbacks.outcomes.isEmpty());
    QVERIFY(callbacks.errors.isEmpty());
    // The workflow has been destroyed by now, and it must not have released a lock that it never
    // obtained.
    QVERIFY(holder.isLocked());
    QVERIFY(workflowEvents(projectId).isEmpty());
    QVERIFY(projectLogLines(projectId).isEmpty());
}

// A null context is handled like a refused lock: finished is emitted inside start(), the workflow
// does not count as started and the task never runs.
void TestKRequestWorkflow::withoutContextEndsAtOnce()
{
    auto probe = std::make_shared<TaskProbe>();
    KRequestWorkflow workflow(
        KRequestWorkflow::StartupRequest,
        QSharedPointer<TestTask>::create(KPellixTask::UpdateExplore, KPellixTask::Success,
                                         TestTask::Mode::PoolThread, probe),
        {});
    QSignalSpy finishedSpy(&workflow, &KPellixWorkflow::finished);
    workflow.start();
    QCOMPARE(finishedSpy.count(), 1);
    QVERIFY(!workflow.isStarted());
    threadPool()->waitForDone();
    QCOMPARE(probe->runs.load(), 0);
}

// The types are looked up by name after a workflow has merely been constructed, without a task, a
// context or a start.
void TestKRequestWorkflow::outcomeMetaTypeRegistered()
{
    KRequestWorkflow workflow(KRequestWorkflow::None, {}, {});
    QVERIFY(kqtcompat::metaTypeId("RequestWorkflowOutcome") != QMetaType::UnknownType);
    QVERIFY(kqtcompat::metaTypeId("KPellixTask::TaskExecStatus") != QMetaType::UnknownType);
}

KPELLIX_HOST_TEST_MAIN(TestKRequestWorkflow)
#include "tst_krequestworkflow.moc"
