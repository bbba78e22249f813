#include "update/kprobetask.h"

#include "base/klog.h"
#include "localdata/klocaldatareader.h"
#include "protocol/krequesterror.h"
#include "protocol/krequests.h"
#include "settings/ksettings.h"
#include "telemetry/ktaskevents.h"
#include "update/kidsupdatetask.h"
#include "update/kpellixupdateexplorer.h"
#include "workflow/krequestcontext.h"
#include "workflow/krequestworkflow.h"

KProbeTask::KProbeTask(const QSharedPointer<KRequestContext>& context,
                       const QSharedPointer<INetworkManager>& networkManager)
    : KPellixRequestTask(context, networkManager),
      m_explorer(QSharedPointer<KPellixUpdateExplorer>::create())
{
    setType(UpdateExplore);
}

KProbeTask::~KProbeTask() = default;

void KProbeTask::run()
{
    if (!m_explorer || !m_context) {
        finish(Fatal);
        return;
    }
    connect(m_explorer.data(), &KPellixUpdateExplorer::probeResponseReceived, this,
            &KProbeTask::onResponseReceived, Qt::AutoConnection);
    KLocalDataReader local(m_context->projectId);
    m_context->probeRequest.projectId = m_context->projectId;
    // Data written by an older library is probed as if there were none, so that it is
    // replaced by a full download. The comparison is plain text order.
    m_context->probeRequest.version = local.appVersion() < sdkVersion() ? 0 : local.configVersion();
    KLOG_INFO_P("KProbeTask::run", m_context->projectId, QStringLiteral("start probe"));
    m_explorer->explore(m_context->probeRequest, m_networkManager.toWeakRef());
}

void KProbeTask::onResponseReceived(bool ok, const KPellixProbeResponse& response)
{
    TaskExecStatus outcome = Fatal;
    if (m_context) {
        m_context->probeResponse = response;
        if (ok && response.kind == KRequestError::NoError) {
            outcome = Success;
            dropStaleOffer();
        }
        KLOG_INFO_P(
            "KProbeTask::onResponseReceived", m_context->projectId,
            QStringLiteral("probe request status %1; probe result: %2; remote config version: %3")
                .arg(taskExecStatusText(outcome))
                .arg(probeResultText(m_context->probeResponse.result))
                .arg(m_context->probeResponse.version));
    }
    finish(outcome);
}

// Versions only grow (a rollback is published as a new version): an offer of the version
// this client sent, or of an older one, comes from a replica or a cache edge that lags
// behind. Taking it would move the stored data back and forth between replicas, so it is
// read as a "no update" answer and the workflow goes on as after one.
void KProbeTask::dropStaleOffer()
{
    KPellixProbeResponse& response = m_context->probeResponse;
    const qint64 sent = m_context->probeRequest.version;
    if (response.result != ProbeResult::Update || sent <= 0 ||
        response.version > static_cast<quint64>(sent)) {
        return;
    }
    KLOG_WARN_P(
        "KProbeTask::onResponseReceived", m_context->projectId,
        QStringLiteral("probe endpoint %1 offered version %2 (%3), not newer than the "
                       "stored version %4: no update")
            .arg(response.remoteAddress.isEmpty() ? QStringLiteral("(unknown address)")
                                                  : response.remoteAddress)
            .arg(response.version)
            .arg(response.diffUrl.isEmpty() ? QStringLiteral("full") : QStringLiteral("difference"))
            .arg(sent));
    response.result = ProbeResult::NoUpdate;
    response.version = 0;
    response.fullUrl.clear();
    response.diffUrl.clear();
}

QSharedPointer<KPellixTask> KProbeTask::nextTask()
{
    if (!m_context || status() == Fatal) {
        return {};
    }
    return createIdsTask();
}

QSharedPointer<KPellixTask> KProbeTask::createIdsTask()
{
    if (!m_context) {
        return {};
    }
    // Turns the workflow's request type into the reason the ids request carries; types other than
    // the two below go out as None.
    int reason = IdsRequestReason::None;
    if (m_context->requestType == KRequestWorkflow::MessageDriven) {
        reason = IdsRequestReason::MessageDriven;
    } else if (m_context->requestType == KRequestWorkflow::FilterChange) {
        reason = IdsRequestReason::FitersChanged;
    }
    return QSharedPointer<KIdsUpdateTask>::create(m_context, m_networkManager, reason);
}

void KProbeTask::report()
{
    if (!m_context) {
        return;
    }
    const KPellixProbeResponse& response = m_context->probeResponse;
    // A clean "no update" is not worth an event.
    if (response.result != ProbeResult::Update && response.kind == KRequestError::NoError) {
        return;
    }
    // Reached for an announced update and for any error, whatever result came with the error.
    ProbeEventRecord record;
    fillTaskEventFields(*m_context, record);
    record.result = probeResultText(response.result);
    record.error = errorText(response.kind);
    record.errorDetail = response.message;
    record.timeSpent = time();
    record.cdnIpAddress = response.remoteAddress;
    postProbeEvent(record);
}
