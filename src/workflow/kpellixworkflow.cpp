#include "kpellixworkflow.h"

#include "manager/klog.h"
#include "manager/kthreadpoolaccess.h"
#include "workflow/ktsanannotations.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QMetaEnum>
#include <QMetaObject>

#include <mutex>

namespace {

// The job's strong reference may be the task's last one (the workflow moved on or was
// destroyed while the task ran). A QObject must be destroyed on its own thread, where its
// queued events are delivered, so the reference is handed back there instead of being
// dropped on the pool thread.
//
// An event that is never delivered (the application object is destroyed first) is
// deleted while Qt holds the thread's event-list lock; destroying a task there that has
// other events queued deadlocks in removePostedEvents, and the process never exits.
// At that point the process is ending: the reference is parked instead.
struct TaskRelease
{
    explicit TaskRelease(QSharedPointer<KPellixTask> t) : task(std::move(t)) {}
    TaskRelease(TaskRelease&&) = default;
    TaskRelease(const TaskRelease&) = delete;
    ~TaskRelease()
    {
        if (task && QCoreApplication::closingDown()) {
            static std::mutex mutex;
            static auto* parked = new QList<QSharedPointer<KPellixTask>>;
            std::lock_guard<std::mutex> lock(mutex);
            parked->append(std::move(task));
        }
    }
    QSharedPointer<KPellixTask> task;
};

void releaseOnOwnThread(QSharedPointer<KPellixTask> task)
{
    KPellixTask* raw = task.data();
    kpxTsanRelease(raw);
    QMetaObject::invokeMethod(
        raw,
        [keep = TaskRelease(std::move(task))]() mutable {
            kpxTsanAcquire(keep.task.data());
            keep.task.reset();
        },
        Qt::QueuedConnection);
}

}  // namespace

KPellixWorkflow::KPellixWorkflow(const QSharedPointer<KPellixTask>& firstTask)
    : m_currentTask(firstTask), m_workflowId(QDateTime::currentMSecsSinceEpoch())
{
    registerTaskExecStatusMetaType();
}

KPellixWorkflow::~KPellixWorkflow() = default;

void KPellixWorkflow::start()
{
    KLOG_INFO_P("KPellixWorkflow::start", m_projectId, QStringLiteral("workflow started"));
    m_started.exchange(true);
    m_runTime = QDateTime::currentMSecsSinceEpoch();
    run();
}

void KPellixWorkflow::run()
{
    if (m_finished.load()) {
        return;
    }
    if (!m_currentTask) {
        finish();
        return;
    }
    connect(m_currentTask.data(), &KPellixTask::finished, this, &KPellixWorkflow::onTaskFinished,
            Qt::QueuedConnection);
    const QString typeText = taskTypeText(m_currentTask->type());
    KLOG_INFO_P("KPellixWorkflow::run", m_projectId,
                QStringLiteral("run task. task type: ") + typeText);
    m_trail += typeText + QLatin1Char('#');

    QWeakPointer<KPellixTask> weakTask = m_currentTask;
    kpxTsanRelease(m_currentTask.data());
    postToPool([weakTask]() {
        QSharedPointer<KPellixTask> task = weakTask.toStrongRef();
        if (!task) {
            return;
        }
        kpxTsanAcquire(task.data());
        task->start();
        releaseOnOwnThread(std::move(task));
    });
}

void KPellixWorkflow::onTaskFinished(ExecStatus status)
{
    // Only the current task is connected; its work, possibly done on a pool thread, is
    // complete once its status arrives here.
    kpxTsanAcquire(m_currentTask.data());
    KLOG_INFO_P("KPellixWorkflow::onTaskFinished", m_projectId,
                QStringLiteral("run task finished. status: ") + taskExecStatusText(status));
    if (status == KPellixTask::Fatal) {
        handleError();
        return;
    }
    if (m_currentTask) {
        m_currentTask = m_currentTask->nextTask();
    }
    run();
}

void KPellixWorkflow::finish()
{
    KLOG_INFO_P("KPellixWorkflow::finish", m_projectId, QStringLiteral("workflow finished"));
    if (!m_finished.load()) {
        m_terminatingCause = Completion;
    }
    complete();
    emit finished();
}

void KPellixWorkflow::complete()
{
    if (!m_started.load()) {
        return;
    }
    bool expected = false;
    if (!m_finished.compare_exchange_strong(expected, true)) {
        return;
    }
    m_runTime = QDateTime::currentMSecsSinceEpoch() - m_runTime;
    report();
    m_currentTask.reset();
}

void KPellixWorkflow::terminate()
{
    // Once completed, the reported cause is final.
    if (!m_finished.load()) {
        m_terminatingCause = Terminating;
    }
    complete();
}

qint64 KPellixWorkflow::projectId() const
{
    return m_projectId;
}

qint64 KPellixWorkflow::workflowId() const
{
    return m_workflowId;
}

qint64 KPellixWorkflow::runTime() const
{
    return m_runTime;
}

QString KPellixWorkflow::trail() const
{
    return m_trail;
}

KPellixWorkflow::TerminatingCause KPellixWorkflow::terminatingCause() const
{
    return m_terminatingCause;
}

bool KPellixWorkflow::isStarted() const
{
    return m_started.load();
}

bool KPellixWorkflow::isCompleted() const
{
    return m_finished.load();
}

QSharedPointer<KPellixTask> KPellixWorkflow::currentTask() const
{
    return m_currentTask;
}

void KPellixWorkflow::setProjectId(qint64 projectId)
{
    m_projectId = projectId;
}

QString terminatingCauseText(int cause)
{
    const char* key = QMetaEnum::fromType<KPellixWorkflow::TerminatingCause>().valueToKey(cause);
    return key ? QString::fromLatin1(key) : QString();
}
