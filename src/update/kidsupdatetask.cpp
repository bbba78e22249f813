#include "update/kidsupdatetask.h"

#include "base/klog.h"
#include "localdata/klocaldatareader.h"
#include "localdata/klocalidscacheupdatetask.h"
#include "localdata/klocalidspartialupdatetask.h"
#include "protocol/krequesterror.h"
#include "protocol/krequests.h"
#include "telemetry/ktaskevents.h"
#include "update/kdiffconfigupdatetask.h"
#include "update/kfullconfigupdatetask.h"
#include "update/kpellixidsupdater.h"
#include "workflow/krequestcontext.h"
#include "workflow/krequestworkflow.h"

#include <applib/applib.h>
#include <applib/kifiltermanager.h>

KIdsUpdateTask::KIdsUpdateTask(const QSharedPointer<KRequestContext>& context,
                               const QSharedPointer<INetworkManager>& networkManager, int reason)
    : KPellixRequestTask(context, networkManager),
      m_updater(QSharedPointer<KPellixIdsUpdater>::create())
{
    setType(IdsUpdate);
    if (m_context) {
        m_context->idsRequest.reason = static_cast<IdsRequestReason>(reason);
    }
}

KIdsUpdateTask::~KIdsUpdateTask() = default;

void KIdsUpdateTask::prepareIdsRequest()
{
    // Dereferenced unchecked: the caller must have made sure that m_context is set, as run() does.
    KRequestContext& context = *m_context;
    KPellixIdsRequest& request = context.idsRequest;
    // Without a host filter manager the request still names the project and its
    // versions (a request for project 0 could only fail) and carries no filter
    // attributes: the service then answers for a client without filters.
    QSharedPointer<applib::KIFilterManager> filterManager = applib::filterManager();
    request.projectId = context.projectId;
    const QVariantMap filters =
        filterManager ? filterManager->filters(context.projectId) : QVariantMap();
    KLocalDataReader local(context.projectId);
    // The version sent depends on what triggered the request. With 12 stored and 15 announced by
    // the probe, a message-driven request carries 12 and the others carry 15. Without an announced
    // update the others repeat the version the probe sent, which is 0 when the stored data came
    // from an older library.
    if (request.reason == IdsRequestReason::MessageDriven) {
        request.version = local.configVersion();
    } else if (context.probeResponse.result != ProbeResult::Update) {
        request.version = context.probeRequest.version;
    } else {
        request.version = static_cast<qint64>(context.probeResponse.version);
    }
    request.localIdsVersion = local.idsConfigVersion();
    if (context.requestType == KRequestWorkflow::MessageDriven) {
        request.reason = IdsRequestReason::MessageDriven;
    }
    // Comes after the reason has its final value, because the pass is derived from it.
    request.rateLimitPass = rateLimitPassFor(request.reason);
    request.filters = filters;
}

void KIdsUpdateTask::run()
{
    if (!m_updater || !m_context) {
        finish(Fatal);
        return;
    }
    // Connected before request() is called, because the updater emits from inside that call when
    // the request cannot be sent, and a later connection would miss the signal.
    connect(m_updater.data(), &KPellixIdsUpdater::idsResponseRecevied, this,
            &KIdsUpdateTask::onIdsResponseRecevied, Qt::AutoConnection);
    prepareIdsRequest();
    KLOG_INFO_P("KIdsUpdateTask::run", m_context->projectId,
                QStringLiteral("start request ids. request reason") +
                    requestReasonText(m_context->idsRequest.reason));
    m_updater->request(m_context->idsRequest, m_networkManager.toWeakRef());
}

void KIdsUpdateTask::onIdsResponseRecevied(bool ok, const KPellixIdsResponse& response)
{
    TaskExecStatus outcome = Fatal;
    if (m_context) {
        m_context->idsResponse = response;
        if (ok && response.kind == KRequestError::NoError) {
            outcome = Success;
            if (isStaleAnswer(response)) {
                KLOG_WARN_P(
                    "KIdsUpdateTask::onIdsResponseRecevied", m_context->projectId,
                    QStringLiteral("ids endpoint %1 answered version %2, older than the "
                                   "stored ids version %3: no update")
                        .arg(response.remoteAddress.isEmpty() ? QStringLiteral("(unknown address)")
                                                              : response.remoteAddress)
                        .arg(response.version)
                        .arg(m_context->idsRequest.localIdsVersion));
                m_stale = true;
                m_context->idsResponse.result = IdsResult::Unknown;
            }
        }
        KLOG_INFO_P(
            "KIdsUpdateTask::onIdsResponseRecevied", m_context->projectId,
            QStringLiteral("ids request status %1; ids request result %2; remote version: %3")
                .arg(taskExecStatusText(outcome))
                .arg(idsResultText(m_context->idsResponse.result))
                .arg(m_context->idsResponse.version));
    }
    finish(outcome);
}

// Versions only grow: ids of an older version than the stored ones come from a replica
// that lags behind and would take the client's item list back. An equal version is the
// normal answer after a filter change.
bool KIdsUpdateTask::isStaleAnswer(const KPellixIdsResponse& response) const
{
    return !response.fromCache && response.result == IdsResult::Update &&
           response.version < m_context->idsRequest.localIdsVersion;
}

QSharedPointer<KPellixTask> KIdsUpdateTask::nextTask()
{
    if (!m_context || !m_requested || m_stale || status() == Fatal) {
        return {};
    }
    const KRequestContext& context = *m_context;
    if (context.probeResponse.result != ProbeResult::Update) {
        if (context.idsResponse.result != IdsResult::Update) {
            return {};
        }
        return QSharedPointer<KLocalIdsPartialUpdateTask>::create(m_context);
    }
    if (context.idsResponse.fromCache) {
        if (!context.probeResponse.diffUrl.isEmpty()) {
            return QSharedPointer<KDiffConfigUpdateTask>::create(m_context, m_networkManager);
        }
        if (!context.probeResponse.fullUrl.isEmpty()) {
            return QSharedPointer<KFullConfigUpdateTask>::create(m_context, m_networkManager);
        }
    }
    return QSharedPointer<KLocalIdsCacheUpdateTask>::create(m_context, m_networkManager);
}

void KIdsUpdateTask::report()
{
    if (!m_context || !m_requested) {
        return;
    }
    const KRequestContext& context = *m_context;
    IdsEventRecord record;
    record.workflowId = context.workflowId;
    record.projectId = context.projectId;
    record.requestType = context.requestType;
    record.localConfigVersion = context.idsRequest.version;
    record.remoteConfigVersion = context.idsResponse.version;
    record.error = errorText(context.idsResponse.kind);
    record.errorDetail = context.idsResponse.message;
    record.timeSpent = time();
    record.localIdsVersion = context.idsRequest.localIdsVersion;
    record.requestReason = requestReasonText(context.idsRequest.reason);
    record.serviceTraceId = context.idsResponse.traceId;
    postIdsEvent(record);
}
