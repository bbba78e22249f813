/*
 * Sets the shared download task up for the full document: the URL comes from the probe response,
 * and the full resolving task follows on the same context unless the status is Fatal.
 */
#include "update/kfullconfigupdatetask.h"

#include "protocol/krequests.h"
#include "resolve/kfullconfigresolvingtask.h"
#include "workflow/krequestcontext.h"

KFullConfigUpdateTask::KFullConfigUpdateTask(const QSharedPointer<KRequestContext>& context,
                                             const QSharedPointer<INetworkManager>& networkManager)
    : KConfigDownloadTask(context, networkManager)
{
    setType(FullConfigUpdate);
    m_kind = ConfigUpdateKind::Full;
}

KFullConfigUpdateTask::~KFullConfigUpdateTask() = default;

// KSupFullConfigUpdateTask inherits this choice, so a change here affects both downloads.
void KFullConfigUpdateTask::selectUrl()
{
    if (m_context) {
        m_url = m_context->probeResponse.fullUrl;
    }
}

QSharedPointer<KPellixTask> KFullConfigUpdateTask::nextTask()
{
    if (status() == Fatal) {
        return {};
    }
    return QSharedPointer<KFullConfigResolvingTask>::create(m_context, m_networkManager);
}
