#include "resolve/kconfigresolvingtask.h"

#include "protocol/krequests.h"
#include "resolve/kresolveresults.h"
#include "telemetry/ktaskevents.h"
#include "workflow/krequestcontext.h"

KConfigResolvingTask::KConfigResolvingTask(const QSharedPointer<KRequestContext>& context,
                                           const QSharedPointer<INetworkManager>& networkManager)
    : m_context(context), m_networkManager(networkManager), m_updateKind(ConfigUpdateKind::Unknown)
{
}

KConfigResolvingTask::~KConfigResolvingTask() = default;

void KConfigResolvingTask::report()
{
    if (!m_context) {
        return;
    }
    ConfigEventRecord record;
    fillTaskEventFields(*m_context, record);
    record.error = resolveErrorText(static_cast<int>(m_context->resolveError.code));
    record.errorDetail = m_context->resolveError.message;
    record.downloadMethod = updateKindText(m_updateKind);
    record.url = m_documentUrl;
    record.cdnIpAddress = m_context->configResponse.remoteAddress;
    record.timeSpent = time();
    postConfigResolvingEvent(record);
}
