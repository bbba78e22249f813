#include "resolve/kdiffconfigresolvingtask.h"

#include "localdata/klocalconfigpartialupdatetask.h"
#include "protocol/krequests.h"
#include "resolve/kdiffconfigmerger.h"
#include "update/ksupfullconfigupdatetask.h"
#include "workflow/krequestcontext.h"

KDiffConfigResolvingTask::KDiffConfigResolvingTask(
    const QSharedPointer<KRequestContext>& context,
    const QSharedPointer<INetworkManager>& networkManager)
    : KConfigResolvingTask(context, networkManager)
{
    setType(DiffConfigResolve);
    m_updateKind = ConfigUpdateKind::Diff;
}

KDiffConfigResolvingTask::~KDiffConfigResolvingTask() = default;

ResolveError KDiffConfigResolvingTask::resolveDocument()
{
    ResolveError error;
    DiffResolveResult result =
        mergeDiffConfig(m_context->configResponse.data.object(), m_context->projectId, error);
    if (error.passed()) {
        // Handed over only on success, so a failed merge leaves the context's diffResult as it
        // was.
        m_context->diffResult = std::move(result);
    }
    return error;
}

KPellixTask::TaskExecStatus KDiffConfigResolvingTask::failureStatus() const
{
    return Tolerable;
}

QSharedPointer<KPellixTask> KDiffConfigResolvingTask::nextTask()
{
    switch (status()) {
        case Tolerable:
            return QSharedPointer<KSupFullConfigUpdateTask>::create(m_context, m_networkManager);
        case Success:
            return QSharedPointer<KLocalConfigPartialUpdateTask>::create(m_context);
        default:
            return {};
    }
}
