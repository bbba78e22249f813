// Shared pieces of the workflow tests: scriptable tasks, a minimal concrete workflow and
// readers of the host home's log and events files.
#pragma once

#include "workflow/kpellixtask.h"
#include "workflow/kpellixworkflow.h"

#include <QJsonObject>
#include <QList>
#include <QSemaphore>
#include <QSharedPointer>
#include <QStringList>
#include <atomic>
#include <functional>
#include <memory>

struct KRequestContext;

namespace wftest {

// What a test task did; outlives the task.
struct TaskProbe
{
    std::atomic<int> runs{0};
    std::atomic<int> nextTaskCalls{0};
    std::atomic<int> reports{0};
    std::atomic<bool> destroyed{false};
    std::atomic<bool> destroyedOnMainThread{false};
    std::atomic<bool> emittedBeforeReport{false};
    QSemaphore started;  // released when run() is entered
    QSemaphore gate;     // a Blocking task waits here before finishing
};

class TestTask : public KPellixTask
{
    Q_OBJECT
public:
    enum class Mode
    {
        PoolThread,  // finishes inside run(), on the pool thread
        MainThread,  // finishes later on the main thread
        Blocking,    // waits for the probe's gate inside run(), then finishes on the pool thread
        Manual,      // finishes only when the test calls finish()
    };

    TestTask(Type type, TaskExecStatus result, Mode mode, std::shared_ptr<TaskProbe> probe);
    ~TestTask() override;

    void setNext(const QSharedPointer<KPellixTask>& next);
    // Runs at the start of run() on the pool thread (the context writes of real tasks).
    void setWork(std::function<void()> work);

    QSharedPointer<KPellixTask> nextTask() override;
    void run() override;
    void report() override;

private slots:
    void finishOnOwnThread();

private:
    TaskExecStatus m_result;
    Mode m_mode;
    std::shared_ptr<TaskProbe> m_probe;
    QSharedPointer<KPellixTask> m_next;
    std::function<void()> m_work;
};

// What a test workflow reported; outlives the workflow.
struct WorkflowRecord
{
    int reports = 0;
    int errors = 0;
    KPellixWorkflow::TerminatingCause reportedCause = KPellixWorkflow::Completion;
    QString reportedTrail;
    qint64 reportedDuration = -1;
};

// A concrete workflow that records its report and error handling.
class TestWorkflow : public KPellixWorkflow
{
    Q_OBJECT
public:
    TestWorkflow(const QSharedPointer<KPellixTask>& firstTask, qint64 projectId);
    ~TestWorkflow() override;

    std::shared_ptr<WorkflowRecord> record = std::make_shared<WorkflowRecord>();

protected:
    void report() override;
    void handleError() override;
};

// Log lines about one project, as "<tag>|<message>" in file order.
QStringList projectLogLines(qint64 projectId);
// Every log message (the part after "<tag>@<line>, ") in file order.
QStringList logMessages();
// Fields (with the event name under "__name") of every event with that name.
QList<QJsonObject> events(const QString& name);
// Request workflow events of one project.
QList<QJsonObject> workflowEvents(qint64 projectId);

}  // namespace wftest
