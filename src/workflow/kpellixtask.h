// KPellixTask: one step of a request (probe, ids request, download, resolving, local
// update). A task does its work in run(), possibly asynchronously, finishes exactly once
// with an execution status, reports its telemetry and names the task that follows it.
#pragma once

#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <atomic>

class KPellixTask : public QObject
{
    Q_OBJECT
public:
    enum Type
    {
        None = 0,
        UpdateExplore = 1,
        IdsUpdate = 2,
        FullConfigUpdate = 3,
        SupFullConfigUpdate = 4,
        DiffConfigUpdate = 5,
        FullConfigResolve = 6,
        DiffConfigResolve = 7,
        LocalDataUpdate = 8,
    };
    Q_ENUM(Type)

    enum TaskExecStatus
    {
        Success = 0,    // go on with the next task
        Tolerable = 1,  // go on; the finished task has chosen a different next task
        Fatal = 2,      // stop the chain and run the workflow's error handling
    };
    Q_ENUM(TaskExecStatus)

    KPellixTask();
    ~KPellixTask() override;

    // Called by the workflow runner on a pool thread: records the start time, then run().
    void start();
    // Called exactly once per run by the concrete task, on whatever thread its work ends:
    // fixes status and duration, emits finished(status), then report(). A second call of
    // the same run is ignored (see failOutOfMemory()).
    void finish(KPellixTask::TaskExecStatus status);
    // Ends a run whose work threw std::bad_alloc: Fatal, unless the task had finished
    // already (then its outcome stands). What the task built is dropped with it; nothing
    // reached the store, whose writes are whole transactions.
    void failOutOfMemory();
    // "resolving the configuration": what a task of this type was doing, for the line
    // "out of memory while <step>".
    static QString stepText(int type);

    virtual Type type() const;
    // The task to run after this one; null ends the chain. Called on the main thread
    // after this task finished Success or Tolerable.
    virtual QSharedPointer<KPellixTask> nextTask();
    virtual void run() = 0;
    // Hands the task's telemetry values over after the task has finished.
    virtual void report() = 0;

    TaskExecStatus status() const;
    // The start time (ms since the epoch) while running, the duration in ms once finished.
    qint64 time() const;

signals:
    void finished(KPellixTask::TaskExecStatus status);

protected:
    void setType(Type type);

private:
    Type m_type = None;
    // Written on the thread that starts or finishes the task, which may differ: a task
    // started on the pool can finish on the main thread after a queued signal.
    std::atomic<TaskExecStatus> m_status{Success};
    std::atomic<qint64> m_time{0};
    std::atomic<bool> m_finished{false};  // finish() was called in this run
};

// Registers the metatype "KPellixTask::TaskExecStatus" (queued connections, signal
// spies); once per process, any thread. Every task and workflow constructor calls it.
void registerTaskExecStatusMetaType();

// Key texts of the enumerations; a null QString for a value without a key.
QString taskTypeText(int type);
QString taskExecStatusText(int status);
// Key of KRequestWorkflow::RequestType, from that class's meta-object (defined with it).
QString requestTypeText(int type);
