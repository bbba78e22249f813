#include "localdata/klocalidscacheupdatetask.h"

#include "localdata/klocaldatawriter.h"
#include "localdata/klocalidspartialupdatetask.h"
#include "protocol/kresponses.h"
#include "update/kdiffconfigupdatetask.h"
#include "update/kfullconfigupdatetask.h"
#include "workflow/krequestcontext.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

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
    QJsonArray ids;
    for (qint64 id : m_context->idsResponse.ids) {
        ids.append(id);
    }
    QJsonObject cache;
    cache.insert(QStringLiteral("filterMD5"), filterKey());
    cache.insert(QStringLiteral("ids"), ids);
    cache.insert(QStringLiteral("version"), m_context->idsResponse.version);
    QVariantMap map;
    map.insert(QStringLiteral("cache"),
               QString::fromUtf8(QJsonDocument(cache).toJson(QJsonDocument::Compact)));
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
    if (probe.result != ProbeResult::Update) {
        if (m_context->idsResponse.result != IdsResult::Update) {
            return {};
        }
        return QSharedPointer<KLocalIdsPartialUpdateTask>::create(m_context);
    }
    if (!probe.diffUrl.isEmpty()) {
        return QSharedPointer<KDiffConfigUpdateTask>::create(m_context, m_networkManager);
    }
    if (!probe.fullUrl.isEmpty()) {
        return QSharedPointer<KFullConfigUpdateTask>::create(m_context, m_networkManager);
    }
    return {};
}
