#include "resolve/kdiffconfigresolvingtask.h"

#include "localdata/klocalconfigpartialupdatetask.h"
#include "manager/klog.h"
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

void KDiffConfigResolvingTask::run()
{
    if (!m_context) {
        finish(Fatal);
        return;
    }
    m_documentUrl = m_context->probeResponse.diffUrl;
    if (m_context->configResponse.data.isEmpty()) {
        finish(Tolerable);
        return;
    }
    ResolveError error;
    DiffResolveResult result =
        mergeDiffConfig(m_context->configResponse.data, m_context->projectId, error);
    m_context->resolveError = error;
    if (!error.passed()) {
        KLOG_WARN_P("KDiffConfigResolvingTask::run", m_context->projectId,
                    QStringLiteral("diff config resolve failed.error code: %1, error message: %2")
                        .arg(resolveErrorText(static_cast<int>(error.code)), error.message));
        finish(Tolerable);
        return;
    }
    m_context->diffResult = std::move(result);
    finish(Success);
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
