// The task model and the workflow runner: chains of scripted tasks on the real pool.
#include "kworkflowtesttools.h"

#include "base/kthreadpoolaccess.h"
#include "khosttestmain.h"
#include "workflow/krequestcontext.h"
#include "workflow/krequestworkflow.h"

#include <applib/kthreadpool.h>

#include <QDateTime>
#include <QPointer>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace wftest;

namespace {

// One scripted task of a chain row. chain() builds a TestTask from each Step in list order, so the
// order of steps is the order in which the tasks are linked.
struct Step
{
    KPellixTask::Type type;
    KPellixTask::TaskExecStatus status;
    TestTask::Mode mode;
};

}  // namespace

// addColumn and QFETCH carry values through QVariant, which needs the list type declared here, at
// global scope and after Step is complete.
Q_DECLARE_METATYPE(QList<Step>)

class TestKPellixWorkflow : public QObject
{
    Q_OBJECT
private slots:
    void texts_data();
    void texts();
    void newContextDefaults();
    void finishEmitsBeforeReport();
    void baseNextTaskIsNull();
    void chain_data();
    void chain();
    void nullFirstTask();
    void completesOnce();
    void terminateBeforeStartMakesNoReport();
    void durationCoversStartToCompletion();
    void destroyedWhileTaskRuns_data();
    void destroyedWhileTaskRuns();
    void poolJobWithGoneTaskDoesNothing();
    void taskReleasedAfterTheEventLoopDoesNotHangTheExit();

private:
    // Tests take an id with a pre-increment, so the first one is 1001. Log lines are looked up by
    // project id, so reusing an id would mix the lines of one test into the checks of another.
    qint64 m_nextProjectId = 1000;
};

// The text functions are called while the table is built, so each row already holds the result.
// Unknown values must give a null string, which needs the isNull column.
void TestKPellixWorkflow::texts_data()
{
    QTest::addColumn<QString>("actual");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("isNull");
    QTest::newRow("task type 8") << taskTypeText(8) << "LocalDataUpdate" << false;
    QTest::newRow("task type 1") << taskTypeText(1) << "UpdateExplore" << false;
    QTest::newRow("task type unknown") << taskTypeText(9) << QString() << true;
    QTest::newRow("status 2") << taskExecStatusText(2) << "Fatal" << false;
    QTest::newRow("status 1") << taskExecStatusText(1) << "Tolerable" << false;
    QTest::newRow("status 3") << taskExecStatusText(3) << QString() << true;
    QTest::newRow("request type 4") << requestTypeText(4) << "FilterChange" << false;
    QTest::newRow("request type 0") << requestTypeText(0) << "None" << false;
    QTest::newRow("request type -1") << requestTypeText(-1) << QString() << true;
    QTest::newRow("cause 0") << terminatingCauseText(0) << "Terminating" << false;
    QTest::newRow("cause 1") << terminatingCauseText(1) << "Completion" << false;
}

void TestKPellixWorkflow::texts()
{
    QFETCH(QString, actual);
    QFETCH(QString, expected);
    QFETCH(bool, isNull);
    QCOMPARE(actual, expected);
    // QString's comparison treats null and empty as equal, so the check above would also pass for
    // "". Only this line tells the two apart.
    QCOMPARE(actual.isNull(), isNull);
}

// Pins what a context holds before any task has written to it. Some defaults are not zero, so
// plain zero-initialisation would change what the first reader sees.
void TestKPellixWorkflow::newContextDefaults()
{
    KRequestContext context;
    QCOMPARE(context.probeResponse.result, 1111);
    QCOMPARE(context.idsResponse.result, 1);
    QCOMPARE(context.configKind, 3);
    QCOMPARE(context.requestType, 0);
    QCOMPARE(context.workflowId, qint64(0));
    QCOMPARE(context.projectId, qint64(0));
    QVERIFY(context.configReserved.isEmpty());
}

// Calls start() directly on the test's thread, without pool or workflow. The signal and the report
// are checked right after it with no waiting, so both must happen inside the call.
void TestKPellixWorkflow::finishEmitsBeforeReport()
{
    auto probe = std::make_shared<TaskProbe>();
    TestTask task(KPellixTask::UpdateExplore, KPellixTask::Tolerable, TestTask::Mode::PoolThread,
                  probe);
    QCOMPARE(task.status(), KPellixTask::Success);  // 0 until finished
    QSignalSpy spy(&task, &KPellixTask::finished);
    QVERIFY(spy.isValid());
    task.start();
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).value<KPellixTask::TaskExecStatus>(), KPellixTask::Tolerable);
    QVERIFY(probe->emittedBeforeReport);
    QCOMPARE(probe->reports.load(), 1);
    QCOMPARE(task.status(), KPellixTask::Tolerable);
    // time now holds the duration, not the start time
    QVERIFY(task.time() >= 0);
    // A millisecond timestamp left in the field would be above 1,000,000,000,000, so a limit of
    // 60,000 tells a duration from a start time.
    QVERIFY(task.time() < 60 * 1000);
}

// The local type overrides only run() and report(), so nextTask() and type() are answered by the
// base class.
void TestKPellixWorkflow::baseNextTaskIsNull()
{
    struct PlainTask : KPellixTask
    {
        void run() override {}
        void report() override {}
    } task;
    QVERIFY(task.nextTask().isNull());
    QCOMPARE(task.type(), KPellixTask::None);
}

// Every task that runs adds its type text and a '#' to the trail, the fatal one included, so a
// trail ends in '#'. The errors column is 1 for a chain cut short by a fatal status and 0
// otherwise.
void TestKPellixWorkflow::chain_data()
{
    using T = KPellixTask;
    using M = TestTask::Mode;
    QTest::addColumn<QList<Step>>("steps");
    QTest::addColumn<QString>("trail");
    QTest::addColumn<int>("errors");

    QTest::newRow("two successes on the pool")
        << QList<Step>{{T::UpdateExplore, T::Success, M::PoolThread},
                       {T::IdsUpdate, T::Success, M::PoolThread}}
        << "UpdateExplore#IdsUpdate#" << 0;
    QTest::newRow("tolerable goes on like success")
        << QList<Step>{{T::DiffConfigResolve, T::Tolerable, M::PoolThread},
                       {T::SupFullConfigUpdate, T::Success, M::PoolThread}}
        << "DiffConfigResolve#SupFullConfigUpdate#" << 0;
    QTest::newRow("fatal first task stops the chain")
        << QList<Step>{{T::UpdateExplore, T::Fatal, M::PoolThread},
                       {T::IdsUpdate, T::Success, M::PoolThread}}
        << "UpdateExplore#" << 1;
    // The fatal status comes from the middle task and on the main thread, so the third step must
    // stay unused: two names in the trail for three steps.
    QTest::newRow("fatal second task")
        << QList<Step>{{T::FullConfigUpdate, T::Success, M::PoolThread},
                       {T::FullConfigResolve, T::Fatal, M::MainThread},
                       {T::LocalDataUpdate, T::Success, M::PoolThread}}
        << "FullConfigUpdate#FullConfigResolve#" << 1;
    QTest::newRow("tasks finishing on the main thread")
        << QList<Step>{{T::DiffConfigUpdate, T::Success, M::MainThread},
                       {T::DiffConfigResolve, T::Success, M::MainThread},
                       {T::LocalDataUpdate, T::Success, M::MainThread}}
        << "DiffConfigUpdate#DiffConfigResolve#LocalDataUpdate#" << 0;
}

// Builds the row's tasks, links them, runs them to the end and then compares four sources: the
// project log, the trail, the workflow's record and the probe of each task.
void TestKPellixWorkflow::chain()
{
    QFETCH(QList<Step>, steps);
    QFETCH(QString, trail);
    QFETCH(int, errors);

    const qint64 projectId = ++m_nextProjectId;
    QList<std::shared_ptr<TaskProbe>> probes;
    QList<QSharedPointer<TestTask>> tasks;
    for (const Step& step : steps) {
        // The test shares each probe with its task, so the counters and the destroyed flag can
        // still be read after the task is gone.
        probes << std::make_shared<TaskProbe>();
        tasks << QSharedPointer<TestTask>::create(step.type, step.status, step.mode, probes.last());
    }
    // The bound i + 1 leaves the last task without a successor. Three tasks give the links 0 to 1
    // and 1 to 2, and a single task gives none.
    for (int i = 0; i + 1 < tasks.size(); ++i) {
        tasks[i]->setNext(tasks[i + 1]);
    }
    auto workflow = QSharedPointer<TestWorkflow>::create(tasks.first(), projectId);
    // If the list kept its references, no task could be destroyed and the checks at the end of
    // this test would time out.
    tasks.clear();  // the chain owns its tasks from here on
    QSignalSpy finishedSpy(workflow.data(), &KPellixWorkflow::finished);

    workflow->start();
    // wait() counts only signals that arrive while it runs the event loop. A finished signal
    // emitted inside start() would therefore make this fail, unlike in nullFirstTask().
    QVERIFY(finishedSpy.wait(10000));
    QCOMPARE(finishedSpy.count(), 1);

    // Lines the run must have produced, in order: a run line and a finished line for
    // every task that ran, the chain ending at the first fatal status.
    QStringList expected{QStringLiteral("KPellixWorkflow::start|workflow started")};
    // Counts the steps that must have run, including the fatal one. For "fatal second task" it
    // ends at 2, and the expected log has 1 + 2 * 2 + 1 = 6 lines.
    int ran = 0;
    for (const Step& step : steps) {
        ++ran;
        expected << QStringLiteral("KPellixWorkflow::run|run task. task type: ") +
                        taskTypeText(step.type)
                 << QStringLiteral("KPellixWorkflow::onTaskFinished|run task finished. status: ") +
                        taskExecStatusText(step.status);
        if (step.status == KPellixTask::Fatal) {
            break;
        }
    }
    expected << QStringLiteral("KPellixWorkflow::finish|workflow finished");
    // Compared repeatedly with the event loop running, so the test does not rely on all lines
    // being readable at the moment finished arrives.
    QTRY_COMPARE(projectLogLines(projectId), expected);

    QCOMPARE(workflow->trail(), trail);
    QCOMPARE(workflow->record->errors, errors);
    QCOMPARE(workflow->record->reports, 1);
    // The cause is Completion for fatal chains too. It says that the workflow reached its end by
    // itself, not that its tasks succeeded; the error count shows that.
    QCOMPARE(workflow->record->reportedCause, KPellixWorkflow::Completion);
    QCOMPARE(workflow->record->reportedTrail, trail);
    QVERIFY(workflow->isCompleted());
    QVERIFY(workflow->currentTask().isNull());
    // For "fatal second task" ran is 2: task 0 has one run and one nextTask() call, task 1 has one
    // run and no call, and task 2 has neither.
    for (int i = 0; i < steps.size(); ++i) {
        const bool shouldRun = i < ran;
        QCOMPARE(probes[i]->runs.load(), shouldRun ? 1 : 0);
        // nextTask() is asked only of tasks that went on; a fatal one is not asked.
        const bool wentOn = shouldRun && steps[i].status != KPellixTask::Fatal;
        QCOMPARE(probes[i]->nextTaskCalls.load(), wentOn ? 1 : 0);
        // report() follows the emission on the finishing thread and may still be running.
        QTRY_COMPARE(probes[i]->reports.load(), shouldRun ? 1 : 0);
    }
    // Once released by the workflow, every task goes away, on the main thread.
    for (const auto& probe : probes) {
        QTRY_VERIFY(probe->destroyed);
        QVERIFY(probe->destroyedOnMainThread);
    }
}

// Without a task the workflow still starts, reports once and finishes, all within start(), so
// nothing here waits for the signal. The log has no run line between the start and finish lines.
void TestKPellixWorkflow::nullFirstTask()
{
    const qint64 projectId = ++m_nextProjectId;
    TestWorkflow workflow(QSharedPointer<KPellixTask>(), projectId);
    QSignalSpy finishedSpy(&workflow, &KPellixWorkflow::finished);
    workflow.start();
    QCOMPARE(finishedSpy.count(), 1);  // inside start()
    QCOMPARE(workflow.trail(), QString());
    QCOMPARE(workflow.record->reports, 1);
    QTRY_COMPARE(projectLogLines(projectId),
                 (QStringList{QStringLiteral("KPellixWorkflow::start|workflow started"),
                              QStringLiteral("KPellixWorkflow::finish|workflow finished")}));
}

void TestKPellixWorkflow::completesOnce()
{
    auto probe = std::make_shared<TaskProbe>();
    auto task = QSharedPointer<TestTask>::create(KPellixTask::UpdateExplore, KPellixTask::Success,
                                                 TestTask::Mode::PoolThread, probe);
    // Allocated on the heap so that the test can choose when the destructor runs and look at the
    // record afterwards.
    auto* workflow = new TestWorkflow(task, ++m_nextProjectId);
    task.reset();
    QSignalSpy finishedSpy(workflow, &KPellixWorkflow::finished);
    workflow->start();
    QVERIFY(finishedSpy.wait(10000));
    // Saved so that the later comparison shows that a repeated completion does not measure the
    // time again.
    const qint64 duration = workflow->runTime();
    QCOMPARE(workflow->record->reports, 1);

    // A second completion (terminate, then the destructor's) changes nothing.
    workflow->terminate();
    workflow->complete();
    QCOMPARE(workflow->record->reports, 1);
    QCOMPARE(workflow->terminatingCause(), KPellixWorkflow::Completion);
    QCOMPARE(workflow->runTime(), duration);
    QCOMPARE(finishedSpy.count(), 1);

    // The record is shared, and this copy keeps it readable once the workflow is deleted.
    const std::shared_ptr<WorkflowRecord> record = workflow->record;
    delete workflow;
    QCOMPARE(record->reports, 1);
}

// Terminating a workflow that never started leaves it not completed, with its first task still
// current. The inner scope ends before the last check, so the destructor is covered as well.
void TestKPellixWorkflow::terminateBeforeStartMakesNoReport()
{
    auto probe = std::make_shared<TaskProbe>();
    auto task = QSharedPointer<TestTask>::create(KPellixTask::UpdateExplore, KPellixTask::Success,
                                                 TestTask::Mode::PoolThread, probe);
    {
        TestWorkflow workflow(task, ++m_nextProjectId);
        workflow.terminate();
        QCOMPARE(workflow.record->reports, 0);
        QVERIFY(!workflow.isCompleted());
        QCOMPARE(workflow.currentTask(), QSharedPointer<KPellixTask>(task));
    }
    QCOMPARE(probe->runs.load(), 0);
}

void TestKPellixWorkflow::durationCoversStartToCompletion()
{
    auto probe = std::make_shared<TaskProbe>();
    auto task = QSharedPointer<TestTask>::create(KPellixTask::UpdateExplore, KPellixTask::Success,
                                                 TestTask::Mode::MainThread, probe);
    TestWorkflow workflow(task, ++m_nextProjectId);
    task.reset();
    // A gap between construction and start that the duration must not include.
    QTest::qSleep(300);
    QSignalSpy finishedSpy(&workflow, &KPellixWorkflow::finished);
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    workflow.start();
    QVERIFY(finishedSpy.wait(10000));
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    // The workflow id is a millisecond time from construction, so after the sleep it must lie at
    // least 300 ms before the start.
    QVERIFY(workflow.workflowId() <= before - 300);
    QCOMPARE(workflow.record->reportedDuration, workflow.runTime());
    // A duration counted from construction would be at least 300 ms and would break the upper
    // bound whenever the run itself is shorter than that.
    QVERIFY2(workflow.runTime() >= 0 && workflow.runTime() <= after - before,
             qPrintable(QStringLiteral("duration %1, start-to-end %2")
                            .arg(workflow.runTime())
                            .arg(after - before)));
}

void TestKPellixWorkflow::destroyedWhileTaskRuns_data()
{
    // The mode travels as an int, so the enum needs no metatype declaration; the test casts it
    // back.
    QTest::addColumn<int>("mode");
    QTest::newRow("task blocked on a pool thread") << int(TestTask::Mode::Blocking);
    QTest::newRow("task waiting for the main thread") << int(TestTask::Mode::Manual);
}

// Deletes a workflow whose task has started but not finished. The termination must be reported
// within the delete, without a finished signal, and the task must still be destroyed on the main
// thread.
void TestKPellixWorkflow::destroyedWhileTaskRuns()
{
    QFETCH(int, mode);
    const qint64 projectId = ++m_nextProjectId;
    auto probe = std::make_shared<TaskProbe>();
    auto task = QSharedPointer<TestTask>::create(KPellixTask::UpdateExplore, KPellixTask::Success,
                                                 static_cast<TestTask::Mode>(mode), probe);
    // Does not keep the task alive, and turns null when the object is destroyed.
    QPointer<TestTask> taskPointer = task.data();
    auto* workflow = new TestWorkflow(task, projectId);
    task.reset();
    QSignalSpy finishedSpy(workflow, &KPellixWorkflow::finished);
    const std::shared_ptr<WorkflowRecord> record = workflow->record;
    workflow->start();
    // Deleting before the task has begun would test a different case, the one in
    // poolJobWithGoneTaskDoesNothing(). Waiting on the semaphore does not run the event loop.
    QVERIFY(probe->started.tryAcquire(1, 10000));

    delete workflow;
    QCOMPARE(record->reports, 1);
    QCOMPARE(record->reportedCause, KPellixWorkflow::Terminating);
    QCOMPARE(finishedSpy.count(), 0);

    if (static_cast<TestTask::Mode>(mode) == TestTask::Mode::Blocking) {
        probe->gate.release();  // the task finishes on the pool after its workflow is gone
    } else {
        QTRY_VERIFY(probe->destroyed);  // nobody holds a waiting task any more
    }
    // After the gate opens, the task has to get from the pool thread back to the main thread to be
    // destroyed. The macro runs the event loop that this needs.
    QTRY_VERIFY(probe->destroyed);
    QVERIFY(probe->destroyedOnMainThread);
    QVERIFY(taskPointer.isNull());
    // First the pool is drained, then the events it may have queued are delivered. Without both
    // steps the check for a missing line could pass simply because it came too early.
    threadPool()->waitForDone();
    QCoreApplication::processEvents();
    QVERIFY(!projectLogLines(projectId).contains(
        QStringLiteral("KPellixWorkflow::onTaskFinished|run task finished. status: Success")));
    QTRY_COMPARE(projectLogLines(projectId).size(), 2);  // start and run lines only
}

void TestKPellixWorkflow::poolJobWithGoneTaskDoesNothing()
{
    // Occupy every pool worker so that the task's start job stays queued.
    applib::KThreadPool* pool = threadPool();
    const int workers = pool->maxThreadCount();
    // The jobs below refer to both semaphores on this stack frame: running counts the workers that
    // have been taken, and release holds them until the test lets go.
    QSemaphore running;
    QSemaphore release;
    for (int i = 0; i < workers; ++i) {
        postToPool([&running, &release]() {
            running.release();
            release.acquire();
        });
    }
    // Only when every worker has checked in is it certain that a newly posted job has to wait.
    // With 4 workers this takes 4 permits.
    QVERIFY(running.tryAcquire(workers, 10000));

    auto probe = std::make_shared<TaskProbe>();
    auto task = QSharedPointer<TestTask>::create(KPellixTask::UpdateExplore, KPellixTask::Success,
                                                 TestTask::Mode::PoolThread, probe);
    auto* workflow = new TestWorkflow(task, ++m_nextProjectId);
    task.reset();
    workflow->start();
    delete workflow;
    // Checked without polling: with no other owner left, the task is destroyed within the delete
    // above.
    QVERIFY(probe->destroyed);  // the queued job holds only a weak reference

    // Frees all workers at once, so the queued start job now runs and finds its task gone.
    // Draining the pool also ends the use of the local semaphores.
    release.release(workers);
    pool->waitForDone();
    QCOMPARE(probe->runs.load(), 0);
}

namespace {

// Its presence, not its value, makes main() act as the child process.
constexpr const char kExitChildEnv[] = "KPX_WORKFLOW_EXIT_CHILD";

// The child of taskReleasedAfterTheEventLoopDoesNotHangTheExit: a task that finishes on
// the pool after its workflow is gone hands its last reference back to the main thread,
// whose event loop never runs again; the process then ends as a host's main() does.
int exitChild(int argc, char** argv)
{
    // Declared before the application, so it is destroyed after it and the home directory exists
    // for as long as the application does.
    QTemporaryDir home;
    applib::KCoreApplication app(argc, argv, home.path());
    auto probe = std::make_shared<TaskProbe>();
    auto task = QSharedPointer<TestTask>::create(KPellixTask::UpdateExplore, KPellixTask::Success,
                                                 TestTask::Mode::Blocking, probe);
    QPointer<TestTask> raw = task.data();
    auto* workflow = new TestWorkflow(task, 4242);
    task.reset();
    workflow->start();
    // The exit code names the stage that failed: 3 when the task never started, 4 when it was
    // released too early. The parent expects 0.
    if (!probe->started.tryAcquire(1, 10000)) {
        return 3;
    }
    delete workflow;
    probe->gate.release();
    // The event loop is deliberately not run after this, so the hand-back of the last reference
    // stays queued.
    threadPool()->waitForDone();
    if (probe->destroyed || !raw) {
        return 4;  // the task should still be waiting for the main thread
    }
    // Something else queued to the task behind its release, as a network reply can be.
    QCoreApplication::postEvent(raw.data(), new QEvent(QEvent::User));
    // Returning destroys the application object while the release and the posted event are both
    // pending. This is the step that must not hang.
    return 0;
}

}  // namespace

// The exit of a process can only be watched from outside, so the test starts its own executable
// again with the variable set and limits how long it may take.
void TestKPellixWorkflow::taskReleasedAfterTheEventLoopDoesNotHangTheExit()
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kExitChildEnv), QStringLiteral("1"));
    child.setProcessEnvironment(env);
    // Puts error output into the same stream, so that readAll() below can show everything the
    // child printed when its exit code is wrong.
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), QStringList());
    QVERIFY(child.waitForStarted(10000));
    const bool ended = child.waitForFinished(30000);
    // Ends a hung child and collects it before the QProcess is destroyed. The variable keeps the
    // result of the first wait, so a killed child still fails the test.
    if (!ended) {
        child.kill();
        child.waitForFinished(5000);
    }
    QVERIFY2(ended, "the process hung while destroying the application object");
    // Comes before the exit code, which has a meaning only when the process did not crash.
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QVERIFY2(child.exitCode() == 0, child.readAll().constData());
}

int main(int argc, char** argv)
{
    // Decided before an application object exists, because exitChild() creates its own and a
    // process may have only one at a time.
    if (qEnvironmentVariableIsSet(kExitChildEnv)) {
        return exitChild(argc, argv);
    }
    QTemporaryDir kpellixTestHome;
    applib::KCoreApplication app(argc, argv, kpellixTestHome.path());
    TestKPellixWorkflow tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}
#include "tst_kpellixworkflow.moc"
