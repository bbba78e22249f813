// KPellixWorkflow: runs a chain of tasks one after another. Each task is started on the
// background pool; its finished() comes back to the main thread through a queued
// connection, and the finished task names its successor. A fatal status stops the chain
// in handleError(). The run is measured, its task types are kept as a trail, and it
// completes exactly once: through finish() (cause Completion) or terminate() (cause
// Terminating). Lives on the main thread; every method below runs there.
#pragma once

#include "workflow/kpellixtask.h"

#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <atomic>

class KPellixWorkflow : public QObject
{
    Q_OBJECT
public:
    enum TerminatingCause
    {
        Terminating = 0,  // the run was cut short
        Completion = 1,   // the run reached its end or its error handling
    };
    Q_ENUM(TerminatingCause)

    using ExecStatus = KPellixTask::TaskExecStatus;

    explicit KPellixWorkflow(const QSharedPointer<KPellixTask>& firstTask);
    // Does not terminate: report() is pure here, so concrete workflows call terminate()
    // in their own destructor.
    ~KPellixWorkflow() override;

    virtual void start();
    // Ends the run: cause Completion, complete(), then emits finished(). The receiver may
    // destroy the workflow during that emission, so nothing is touched after it.
    virtual void finish();
    // At most once, and only after start(): fixes the duration, report(), drops the task.
    virtual void complete();
    // Cause Terminating and complete(); emits nothing.
    void terminate();

    qint64 projectId() const;
    qint64 workflowId() const;
    // 0 before start(), the start time while running, the duration in ms once completed.
    qint64 runTime() const;
    QString trail() const;
    TerminatingCause terminatingCause() const;
    bool isStarted() const;
    bool isCompleted() const;
    QSharedPointer<KPellixTask> currentTask() const;

    // Drops, on the calling thread, every task reference a finished pool job handed back
    // and that the event loop has not dropped yet. Call on the tasks' thread (the main
    // thread) once the pool has run dry, before the application object goes.
    static void releasePendingTasks();

signals:
    void finished();

protected:
    virtual void report() = 0;
    virtual void handleError() = 0;
    void run();
    void setProjectId(qint64 projectId);

private slots:
    void onTaskFinished(ExecStatus status);

private:
    TerminatingCause m_terminatingCause = Completion;
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_finished{false};
    qint64 m_projectId = 0;
    QSharedPointer<KPellixTask> m_currentTask;
    qint64 m_workflowId = 0;
    qint64 m_runTime = 0;
    QString m_trail;
};

QString terminatingCauseText(int cause);
