#include "localdata/klocalidscacheupdatetask.h"

#include "localdata/kidsjson.h"
#include "localdata/klocaldatawriter.h"
#include "localdata/klocalidspartialupdatetask.h"
#include "protocol/kresponses.h"
#include "update/kdiffconfigupdatetask.h"
#include "update/kfullconfigupdatetask.h"
#include "workflow/krequestcontext.h"

KLocalIdsCacheUpdateTask::KLocalIdsCacheUpdateTask(
    const QSharedPointer<KRequestContext>& context,
    const QSharedPointer<INetworkManager>& networkManager)
    : KLocalDataUpdateTask(context, IdsCache), m_networkManager(networkManager)
{
}

KLocalIdsCacheUpdateTask::~KLocalIdsCacheUpdateTask() = default;

void KLocalIdsCacheUpdateTask::run()
{
    if (!checkPrerequisites()) {
        return;
    }
    QVariantMap map;
    map.insert(QStringLiteral("cache"),
               QString::fromUtf8(idsCacheJson(filterKey(), m_context->idsResponse.ids,
                                              m_context->idsResponse.version)));
    if (!m_writer->updateIdsCache(map)) {
        finishRefused("KLocalIdsCacheUpdateTask::run");
    }
}

QSharedPointer<KPellixTask> KLocalIdsCacheUpdateTask::nextTask()
{
    if (!m_context) {
        return {};
    }
    const KPellixProbeResponse& probe = m_context->probeResponse;
    // With no config update to fetch, changed ids are the only thing left to store; if they did
    // not change either, the workflow has no further task.
    if (probe.result != ProbeResult::Update) {
        if (m_context->idsResponse.result != IdsResult::Update) {
            return {};
        }
        return QSharedPointer<KLocalIdsPartialUpdateTask>::create(m_context);
    }
    // The diff is preferred when the probe offers both addresses; the full document is used only
    // when there is no diff.
    if (!probe.diffUrl.isEmpty()) {
        return QSharedPointer<KDiffConfigUpdateTask>::create(m_context, m_networkManager);
    }
    if (!probe.fullUrl.isEmpty()) {
        return QSharedPointer<KFullConfigUpdateTask>::create(m_context, m_networkManager);
    }
    return {};
}
