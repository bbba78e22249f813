#include "krequestworkflow.h"

#include "base/kenumtext.h"
#include "base/klog.h"
#include "ipc/kpellixsemaphoare.h"
#include "telemetry/kpellixevents.h"
#include "workflow/krequestcontext.h"

#include <QDateTime>
#include <QMap>
#include <limits>
#include <mutex>

namespace {

void registerOutcomeMetaType()
{
    static std::once_flag once;
    std::call_once(once,
                   [] { qRegisterMetaType<RequestWorkflowOutcome>("RequestWorkflowOutcome"); });
}

qint64 toSignedVersion(quint64 version)
{
    const auto maxVersion = static_cast<quint64>(std::numeric_limits<qint64>::max());
    return version > maxVersion ? std::numeric_limits<qint64>::max() : static_cast<qint64>(version);
}

}  // namespace

KRequestWorkflow::KRequestWorkflow(RequestType type, const QSharedPointer<KPellixTask>& firstTask,
                                   const QSharedPointer<KRequestContext>& context)
    : KPellixWorkflow(firstTask), m_requestType(type), m_context(context)
{
    registerOutcomeMetaType();
    if (m_context) {
        setProjectId(m_context->projectId);
        m_context->workflowId = workflowId();
        m_context->requestType = m_requestType;
        m_lock = std::make_unique<KPellixSemaphoare>(QByteArray("kpx_request_semaphore_") +
                                                     QByteArray::number(m_context->projectId));
    }
}

KRequestWorkflow::~KRequestWorkflow()
{
    terminate();
    m_lock.reset();
}

void KRequestWorkflow::setErrorCallback(std::function<void(const RequestWorkflowError&)> callback)
{
    m_errorCallback = std::move(callback);
}

void KRequestWorkflow::setOutcomeCallback(
    std::function<void(const RequestWorkflowOutcome&)> callback)
{
    m_outcomeCallback = std::move(callback);
}

void KRequestWorkflow::setLockRefusedCallback(std::function<void()> callback)
{
    m_lockRefusedCallback = std::move(callback);
}

KRequestWorkflow::RequestType KRequestWorkflow::requestType() const
{
    return m_requestType;
}

QSharedPointer<KRequestContext> KRequestWorkflow::context() const
{
    return m_context;
}

bool KRequestWorkflow::holdsLock() const
{
    return m_lock && m_lock->isLocked();
}

void KRequestWorkflow::start()
{
    if (m_lock && m_lock->tryLock()) {
        KLOG_INFO_P("KRequestWorkflow::start", projectId(),
                    QStringLiteral("the type of %1 request workflow start")
                        .arg(requestTypeText(m_requestType)));
        KPellixWorkflow::start();
        return;
    }
    // Another process (or workflow) does this project's work; its notify record tells
    // this process when to try again. That record never comes when the holder dies
    // (SIGKILL, crash) before publishing, so the project is told as well and keeps a
    // fallback time of its own. The receiver of finished() may destroy this workflow.
    if (m_lockRefusedCallback) {
        m_lockRefusedCallback();
    }
    emit finished();
}

void KRequestWorkflow::finish()
{
    // Without a context there is no outcome to hand over, but the run must still end so
    // that the workflow manager can go on.
    if (m_context) {
        RequestWorkflowOutcome outcome;
        outcome.requestType = m_requestType;
        outcome.configVersion = toSignedVersion(m_context->probeResponse.version);
        outcome.idsUpdateTime = m_context->idsResponse.result == IdsResult::Update
                                    ? QDateTime::currentMSecsSinceEpoch()
                                    : 0;
        if (m_outcomeCallback) {
            m_outcomeCallback(outcome);
        }
    }
    KPellixWorkflow::finish();
}

void KRequestWorkflow::handleError()
{
    KLOG_INFO_P("KRequestWorkflow::handleError", projectId(),
                QStringLiteral("workflow error occurred"));
    if (m_context) {
        RequestWorkflowError error;
        error.requestType = m_requestType;
        error.retryDelay = static_cast<qint64>(m_context->idsResponse.retryAfterMs);
        if (m_errorCallback) {
            m_errorCallback(error);
        }
    }
    KPellixWorkflow::finish();
}

void KRequestWorkflow::complete()
{
    KPellixWorkflow::complete();
    // Also after a completion that did nothing: unlocking a lock not held is harmless.
    if (m_lock) {
        m_lock->unlock();
    }
}

void KRequestWorkflow::report()
{
    if (!m_context) {
        return;
    }
    QMap<QString, QString> fields;
    fields.insert(QStringLiteral("workflow_id"), QString::number(workflowId()));
    fields.insert(QStringLiteral("project_id"), QString::number(projectId()));
    fields.insert(QStringLiteral("request_type"), requestTypeText(m_context->requestType));
    fields.insert(QStringLiteral("terminating_cause"), terminatingCauseText(terminatingCause()));
    fields.insert(QStringLiteral("task_path"), trail());
    fields.insert(QStringLiteral("time_spent"), QString::number(runTime()));
    postRequestWorkflowEvent(fields);
}

QString requestTypeText(int type)
{
    return kpellix::enumKeyText<KRequestWorkflow::RequestType>(type);
}
