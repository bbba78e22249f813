#include "resolve/kfullconfigresolvingtask.h"

#include "localdata/klocalconfigfullupdatetask.h"
#include "protocol/krequests.h"
#include "resolve/kfullconfigresolver.h"
#include "workflow/krequestcontext.h"

KFullConfigResolvingTask::KFullConfigResolvingTask(
    const QSharedPointer<KRequestContext>& context,
    const QSharedPointer<INetworkManager>& networkManager)
    : KConfigResolvingTask(context, networkManager)
{
    setType(FullConfigResolve);
    m_updateKind = ConfigUpdateKind::Full;
}

KFullConfigResolvingTask::~KFullConfigResolvingTask() = default;

ResolveError KFullConfigResolvingTask::resolveDocument()
{
    ResolveError error;
    FullResolveResult result =
        resolveFullConfig(m_context->configResponse.data, m_context->projectId, error);
    // Nothing reads the document after its resolve. The result still shares its text (the
    // item fields stand in it) until the store's operations are built from it; the index
    // goes now instead of at the end of the workflow, and with the result's text all of it.
    m_context->configResponse.data = KJsonIndex();
    if (error.passed()) {
        m_context->fullResult = std::move(result);
    }
    return error;
}

KPellixTask::TaskExecStatus KFullConfigResolvingTask::failureStatus() const
{
    return Fatal;
}

QSharedPointer<KPellixTask> KFullConfigResolvingTask::nextTask()
{
    if (!m_context) {
        return {};
    }
    return QSharedPointer<KLocalConfigFullUpdateTask>::create(m_context);
}
