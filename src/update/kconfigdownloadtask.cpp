#include "update/kconfigdownloadtask.h"

#include "base/klog.h"
#include "protocol/krequesterror.h"
#include "protocol/krequests.h"
#include "telemetry/ktaskevents.h"
#include "update/kpellixconfigupdater.h"
#include "workflow/krequestcontext.h"

#include <QUrl>

KConfigDownloadTask::KConfigDownloadTask(const QSharedPointer<KRequestContext>& context,
                                         const QSharedPointer<INetworkManager>& networkManager)
    : KPellixRequestTask(context, networkManager),
      m_kind(ConfigUpdateKind::Unknown),
      m_updater(QSharedPointer<KPellixConfigUpdater>::create())
{
}

KConfigDownloadTask::~KConfigDownloadTask() = default;

void KConfigDownloadTask::run()
{
    if (!m_updater || !m_context) {
        finish(Fatal);
        return;
    }
    m_context->configKind = m_kind;
    selectUrl();
    m_updater->setBodyCheck(kpellix_signing::downloadCheck(*m_context, m_kind));
    connect(m_updater.data(), &KPellixConfigUpdater::configResponseRecevied, this,
            &KConfigDownloadTask::onConfigResponseRecevied, Qt::AutoConnection);
    KLOG_INFO_P("KConfigDownloadTask::run", m_context->projectId,
                QStringLiteral("start download config"));
    m_updater->download(QUrl(m_url, QUrl::TolerantMode), m_networkManager.toWeakRef());
}

void KConfigDownloadTask::onConfigResponseRecevied(bool ok, const KPellixConfigResponse& response)
{
    TaskExecStatus outcome = Fatal;
    if (m_context) {
        // Stored on failure as well, because report reads the error kind, message and remote
        // address from here.
        m_context->configResponse = response;
        // Both must hold: ok together with an error kind still ends as Fatal.
        if (ok && response.kind == KRequestError::NoError) {
            outcome = Success;
        }
        KLOG_INFO_P("KConfigDownloadTask::onConfigResponseRecevied", m_context->projectId,
                    QStringLiteral("download config status %1").arg(taskExecStatusText(outcome)));
    }
    // Reached even without a context, so the task still finishes, then as Fatal.
    finish(outcome);
}

void KConfigDownloadTask::report()
{
    if (!m_context) {
        return;
    }
    ConfigEventRecord record;
    fillTaskEventFields(*m_context, record);
    record.downloadMethod = updateKindText(m_kind);
    record.url = m_url;
    record.error = errorText(m_context->configResponse.kind);
    record.errorDetail = m_context->configResponse.message;
    record.timeSpent = time();
    record.cdnIpAddress = m_context->configResponse.remoteAddress;
    postConfigDownloadEvent(record);
}
