/*
 * Sets the shared download task up for a difference: the constructor fixes type and kind,
 * selectUrl() takes the probe's diff URL, and nextTask() passes the same context to the diff
 * resolving task unless the status is Fatal.
 */
#include "update/kdiffconfigupdatetask.h"

#include "protocol/krequests.h"
#include "resolve/kdiffconfigresolvingtask.h"
#include "workflow/krequestcontext.h"

KDiffConfigUpdateTask::KDiffConfigUpdateTask(const QSharedPointer<KRequestContext>& context,
                                             const QSharedPointer<INetworkManager>& networkManager)
    : KConfigDownloadTask(context, networkManager)
{
    setType(DiffConfigUpdate);
    m_kind = ConfigUpdateKind::Diff;
}

KDiffConfigUpdateTask::~KDiffConfigUpdateTask() = default;

void KDiffConfigUpdateTask::selectUrl()
{
    // Without a context m_url keeps its previous value.
    if (m_context) {
        m_url = m_context->probeResponse.diffUrl;
    }
}

QSharedPointer<KPellixTask> KDiffConfigUpdateTask::nextTask()
{
    if (status() == Fatal) {
        return {};
    }
    return QSharedPointer<KDiffConfigResolvingTask>::create(m_context, m_networkManager);
}
