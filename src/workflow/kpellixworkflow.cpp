#include "kpellixworkflow.h"

#include <new>

#include "base/kenumtext.h"
#include "base/klog.h"
#include "base/kthreadpoolaccess.h"
#include "workflow/ktsanannotations.h"

#include <applib/kthreadpool.h>

#include <QDateTime>
#include <QMetaObject>
#include <QMultiHash>
#include <QMutex>
#include <QMutexLocker>

namespace {

// Strong references handed back to their tasks' own thread and not yet dropped there.
// The posted call owns nothing: were the reference inside the posted event, an event
// still pending when the application object goes would be deleted by Qt while it holds
// the posted-event lock, and ~QObject of the task would take that lock again.
struct PendingReleases
{
    QMutex mutex;
    QMultiHash<KPellixTask*, QSharedPointer<KPellixTask>> tasks;
};

// Never destroyed: pool jobs may still hand references back while static destructors run.
PendingReleases& pendingReleases()
{
    static PendingReleases* pending = new PendingReleases;
    return *pending;
}

// The job's strong reference may be the task's last one (the workflow moved on or was
// destroyed while the task ran). A QObject must be destroyed on its own thread, where its
// queued events are delivered, so the reference is handed back there instead of being
// dropped on the pool thread.
void releaseOnOwnThread(QSharedPointer<KPellixTask> task)
{
    KPellixTask* raw = task.data();
    kpxTsanRelease(raw);
    {
        PendingReleases& pending = pendingReleases();
        QMutexLocker locker(&pending.mutex);
        // QMultiHash::insert copies: the local reference goes inside the lock, so that
        // the list's is the only one left when the posted call takes it. Were it dropped
        // after the lock, the call could run first and leave the last reference to this
        // thread, which would then destroy the task here.
        pending.tasks.insert(raw, task);
        task.reset();
    }
    // The context keeps the call from outliving the task: once the task is gone (only
    // after its entry was taken) the call is removed with it.
    QMetaObject::invokeMethod(
        raw,
        [raw]() {
            QSharedPointer<KPellixTask> keep;
            {
                PendingReleases& pending = pendingReleases();
                QMutexLocker locker(&pending.mutex);
                const auto it = pending.tasks.find(raw);
                if (it == pending.tasks.end()) {
                    return;
                }
                keep = std::move(it.value());
                pending.tasks.erase(it);
            }
            kpxTsanAcquire(raw);
            keep.reset();
        },
        Qt::QueuedConnection);
}

}  // namespace

void KPellixWorkflow::releasePendingTasks()
{
    QMultiHash<KPellixTask*, QSharedPointer<KPellixTask>> taken;
    {
        PendingReleases& pending = pendingReleases();
        QMutexLocker locker(&pending.mutex);
        taken.swap(pending.tasks);
    }
    for (auto it = taken.begin(); it != taken.end(); ++it) {
        kpxTsanAcquire(it.key());
    }
    // Dropped here, outside the lock: a task's destructor may release further tasks.
    taken.clear();
}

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
    const qint64 projectId = m_projectId;
    const bool posted = postToPool([weakTask, projectId]() {
        QSharedPointer<KPellixTask> task = weakTask.toStrongRef();
        if (!task) {
            return;
        }
        kpxTsanAcquire(task.data());
        // The one place where the work of every step runs: an allocation that fails in
        // it (a large download decoded, indexed, resolved or prepared for the store)
        // ends this workflow as failed instead of the process. The pool job's future is
        // dropped, so anything not caught here would leave the workflow waiting forever.
        try {
            task->start();
        } catch (const std::bad_alloc&) {
            try {
                KLOG_WARN_P("KPellixWorkflow::run", projectId,
                            QStringLiteral("out of memory while %1; the workflow ends, the "
                                           "stored data stays as it was")
                                .arg(KPellixTask::stepText(task->type())));
            } catch (const std::bad_alloc&) {
            }
            try {
                task->failOutOfMemory();
            } catch (const std::bad_alloc&) {
            }
        }
        releaseOnOwnThread(std::move(task));
    });
    // Refused while the pool is up: no worker exists and none could be started (no
    // memory left for a thread). Waiting for the task would keep the lock and the
    // manager's stop for good; the workflow ends as failed instead. A pool shut down
    // means the process is ending.
    if (!posted && !threadPool()->isShutdown()) {
        KLOG_WARN_P("KPellixWorkflow::run", m_projectId,
                    QStringLiteral("out of memory while %1 (no thread could be started for "
                                   "it); the workflow ends, the stored data stays as it was")
                        .arg(KPellixTask::stepText(m_currentTask->type())));
        m_currentTask->failOutOfMemory();
    }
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
    return kpellix::enumKeyText<KPellixWorkflow::TerminatingCause>(cause);
}
