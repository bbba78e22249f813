// KRequestWorkflow: one attempt to bring a project's configuration up to date. Takes the
// project's cross-process request lock before its first task (and ends at once, silently,
// when it cannot), turns the end of the chain into an outcome or an error record for the
// project, reports the run as the request workflow event and gives the lock back on
// completion. Main thread.
#pragma once

#include "workflow/kpellixworkflow.h"
#include "workflow/krequestworkflowoutcome.h"

#include <QSharedPointer>
#include <functional>
#include <memory>

class KPellixSemaphoare;
struct KRequestContext;

class KRequestWorkflow : public KPellixWorkflow
{
    Q_OBJECT
public:
    enum RequestType
    {
        None = 0,
        StartupRequest = 1,
        ScheduledRequest = 2,
        MessageDriven = 3,
        FilterChange = 4,
    };
    Q_ENUM(RequestType)

    // With a context, the workflow takes its project id, writes its id and request type
    // into the context and creates the lock "kpx_request_semaphore_<project id>".
    // Without one it has no lock, so start() ends it at once.
    KRequestWorkflow(RequestType type, const QSharedPointer<KPellixTask>& firstTask,
                     const QSharedPointer<KRequestContext>& context);
    // Terminates a started, uncompleted run (cause Terminating: report, unlock; no
    // callback, no finished()).
    ~KRequestWorkflow() override;

    // The callbacks run on the main thread inside finish()/handleError(), before the
    // workflow completes; they must not destroy the workflow.
    void setErrorCallback(std::function<void(const RequestWorkflowError&)> callback);
    void setOutcomeCallback(std::function<void(const RequestWorkflowOutcome&)> callback);
    // Runs on the main thread in start() when the request lock is held elsewhere, before
    // finished(); it must not destroy the workflow.
    void setLockRefusedCallback(std::function<void()> callback);

    RequestType requestType() const;
    QSharedPointer<KRequestContext> context() const;
    // Whether this workflow currently holds its project's request lock.
    bool holdsLock() const;

    void start() override;
    void finish() override;
    void complete() override;

protected:
    void report() override;
    void handleError() override;

private:
    RequestType m_requestType = None;
    QSharedPointer<KRequestContext> m_context;
    std::function<void(const RequestWorkflowError&)> m_errorCallback;
    std::function<void(const RequestWorkflowOutcome&)> m_outcomeCallback;
    std::function<void()> m_lockRefusedCallback;
    std::unique_ptr<KPellixSemaphoare> m_lock;
};

// requestTypeText(int), the key text of RequestType, is declared with the other text
// forms in workflow/kpellixtask.h.
