// The workflow manager with real request workflows and their lock files.
#include "kworkflowtesttools.h"

#include "base/kthreadpoolaccess.h"
#include "ipc/kpellixsemaphoare.h"
#include "khosttestmain.h"
#include "project/kworkflowmanager.h"
#include "workflow/krequestcontext.h"
#include "workflow/krequestworkflow.h"

#include <applib/kthreadpool.h>

#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

using namespace wftest;

namespace {

// Builds a project's lock name: 700 gives kpx_request_semaphore_700. It has to equal the name the
// request workflow locks, or taking it in a test would neither refuse a workflow nor prove that
// one has released its lock.
QByteArray requestKey(qint64 projectId)
{
    return QByteArray("kpx_request_semaphore_") + QByteArray::number(projectId);
}

// A request workflow whose single task finishes only when the test says so.
struct GatedWorkflow
{
    // Shared with the task, so its counters can still be read after the workflow and the task are
    // gone.
    std::shared_ptr<TaskProbe> probe = std::make_shared<TaskProbe>();
    // Watches the task without owning it, so it does not keep the task alive once the workflow
    // lets go.
    QPointer<TestTask> task;
    QSharedPointer<KRequestWorkflow> workflow;

    // In Manual mode the task waits for a finish() call from the test; with PoolThread it
    // completes without one, which suits workflows the test only observes.
    GatedWorkflow(qint64 projectId, TestTask::Mode mode = TestTask::Mode::Manual)
    {
        auto context = QSharedPointer<KRequestContext>::create();
        context->projectId = projectId;
        auto first = QSharedPointer<TestTask>::create(KPellixTask::UpdateExplore,
                                                      KPellixTask::Success, mode, probe);
        task = first.data();
        workflow = QSharedPointer<KRequestWorkflow>::create(KRequestWorkflow::ScheduledRequest,
                                                            first, context);
    }
};

}  // namespace

// Feeds gated workflows to a manager and checks that it runs them strictly one after another. The
// manager moves on when the head emits finished(), so the tests decide when that happens by
// finishing the head's task through a queued call. Probes, spies and the project log then show
// what ran and in which order.
class TestKWorkflowManager : public QObject
{
    Q_OBJECT
private slots:
    void nullIsIgnored();
    void backToBackRunOneAfterAnother();
    void workflowEndingInStartLetsNextStart();
    void clearTerminatesRunningAndStartsNoOther();
};

void TestKWorkflowManager::nullIsIgnored()
{
    KWorkflowManager manager;
    // An empty shared pointer must not take a place in the queue, where it could never finish.
    manager.addWorkflow({});
    QCOMPARE(manager.count(), 0);
    manager.onWorkflowFinished();  // nothing queued: nothing happens
    QCOMPARE(manager.count(), 0);
}

void TestKWorkflowManager::backToBackRunOneAfterAnother()
{
    KWorkflowManager manager;
    GatedWorkflow a(700);
    GatedWorkflow b(700);  // same project: same lock, as in a real project queue
    QPointer<KRequestWorkflow> aPointer = a.workflow.data();
    QSignalSpy aFinished(a.workflow.data(), &KPellixWorkflow::finished);
    manager.addWorkflow(a.workflow);
    manager.addWorkflow(b.workflow);
    a.workflow.reset();
    QCOMPARE(manager.count(), 2);
    QVERIFY(a.probe->started.tryAcquire(1, 10000));
    QVERIFY(b.workflow->isStarted() == false);

    // Only when the head emits finished() does the next one start.
    QMetaObject::invokeMethod(
        a.task, [task = a.task]() { task->finish(KPellixTask::Success); }, Qt::QueuedConnection);
    QTRY_COMPARE(aFinished.count(), 1);
    QVERIFY(aPointer.isNull());  // the queue's reference was the last one
    QVERIFY(b.workflow->isStarted());
    QVERIFY(b.probe->started.tryAcquire(1, 10000));
    QCOMPARE(manager.count(), 1);

    QSignalSpy bFinished(b.workflow.data(), &KPellixWorkflow::finished);
    QMetaObject::invokeMethod(
        b.task, [task = b.task]() { task->finish(KPellixTask::Success); }, Qt::QueuedConnection);
    QTRY_COMPARE(bFinished.count(), 1);
    QCOMPARE(manager.count(), 0);
    const QStringList lines = projectLogLines(700);
    QCOMPARE(lines.count(QStringLiteral("KPellixWorkflow::start|workflow started")), 2);
    // The second start line comes after the first finish line.
    QVERIFY(lines.indexOf(QStringLiteral("KPellixWorkflow::finish|workflow finished")) <
            lines.lastIndexOf(QStringLiteral("KPellixWorkflow::start|workflow started")));
}

void TestKWorkflowManager::workflowEndingInStartLetsNextStart()
{
    KWorkflowManager manager;
    KPellixSemaphoare foreignHolder(requestKey(801));
    QVERIFY(foreignHolder.tryLock());

    GatedWorkflow running(800);
    GatedWorkflow refused(801);
    GatedWorkflow next(802, TestTask::Mode::PoolThread);
    QSignalSpy refusedFinished(refused.workflow.data(), &KPellixWorkflow::finished);
    QSignalSpy nextFinished(next.workflow.data(), &KPellixWorkflow::finished);
    manager.addWorkflow(running.workflow);
    manager.addWorkflow(refused.workflow);
    manager.addWorkflow(next.workflow);
    QVERIFY(running.probe->started.tryAcquire(1, 10000));
    QMetaObject::invokeMethod(
        running.task, [task = running.task]() { task->finish(KPellixTask::Success); },
        Qt::QueuedConnection);
    QTRY_COMPARE(nextFinished.count(), 1);
    QCOMPARE(refusedFinished.count(), 1);
    QCOMPARE(refused.probe->runs.load(), 0);
    QCOMPARE(next.probe->runs.load(), 1);
    QCOMPARE(manager.count(), 0);

    // A refused workflow alone: the queue is empty again when addWorkflow returns.
    GatedWorkflow alone(801);
    QSignalSpy aloneFinished(alone.workflow.data(), &KPellixWorkflow::finished);
    manager.addWorkflow(alone.workflow);
    QCOMPARE(aloneFinished.count(), 1);
    QCOMPARE(manager.count(), 0);
}

void TestKWorkflowManager::clearTerminatesRunningAndStartsNoOther()
{
    const qint64 projectId = 900;
    KWorkflowManager manager;
    GatedWorkflow running(projectId);
    GatedWorkflow waiting(projectId, TestTask::Mode::PoolThread);
    QSignalSpy runningFinished(running.workflow.data(), &KPellixWorkflow::finished);
    manager.addWorkflow(running.workflow);
    manager.addWorkflow(waiting.workflow);
    QPointer<KRequestWorkflow> runningPointer = running.workflow.data();
    QPointer<KRequestWorkflow> waitingPointer = waiting.workflow.data();
    running.workflow.reset();
    waiting.workflow.reset();
    QVERIFY(running.probe->started.tryAcquire(1, 10000));

    manager.clear();
    QCOMPARE(manager.count(), 0);
    QVERIFY(runningPointer.isNull());
    QVERIFY(waitingPointer.isNull());
    QCOMPARE(runningFinished.count(), 0);
    KPellixSemaphoare lock(requestKey(projectId));
    QVERIFY(lock.tryLock());  // the terminated workflow gave its lock back
    lock.unlock();

    QTRY_COMPARE(workflowEvents(projectId).size(), 1);
    QCOMPARE(workflowEvents(projectId).first().value("terminating_cause").toString(),
             QStringLiteral("Terminating"));
    threadPool()->waitForDone();
    QCoreApplication::processEvents();
    QCOMPARE(waiting.probe->runs.load(), 0);
    QCOMPARE(
        projectLogLines(projectId).count(QStringLiteral("KPellixWorkflow::start|workflow started")),
        1);
    QTRY_VERIFY(running.probe->destroyed);
}

KPELLIX_HOST_TEST_MAIN(TestKWorkflowManager)
#include "tst_kworkflowmanager.moc"
