/*
 * Decides after a probe whether ids must be requested, and gets them from the local cache or the
 * network. run() first asks needRequestIds(), which either ends the task or records a reason in
 * the shared request context. It then prepares the request and tries serveIdsFromCache(), which
 * fills the context's idsResponse. Cached and downloaded answers both go through
 * onIdsResponseRecevied(), so later handling is the same.
 */
#include "update/kcondictionalidsupdatetask.h"

#include "base/klog.h"
#include "base/knumberconv.h"
#include "localdata/klocaldatareader.h"
#include "protocol/krequests.h"
#include "update/kpellixidsupdater.h"
#include "workflow/krequestcontext.h"

#include <applib/applib.h>
#include <applib/kifiltermanager.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

// The reason starts as None because it is only known once needRequestIds() has compared the stored
// data with the probe.
KCondictionalIdsUpdateTask::KCondictionalIdsUpdateTask(
    const QSharedPointer<KRequestContext>& context,
    const QSharedPointer<INetworkManager>& networkManager)
    : KIdsUpdateTask(context, networkManager, IdsRequestReason::None)
{
}

KCondictionalIdsUpdateTask::~KCondictionalIdsUpdateTask() = default;

// Writes `outcome` only when it returns false: Fatal without a context or filter manager, Success
// when the stored ids can stay in use. The tests run from the broadest reason to the narrowest,
// and the first match sets the reason.
bool KCondictionalIdsUpdateTask::needRequestIds(TaskExecStatus& outcome)
{
    QSharedPointer<applib::KIFilterManager> filterManager = applib::filterManager();
    if (!m_context || !filterManager) {
        outcome = Fatal;
        return false;
    }
    KRequestContext& context = *m_context;
    KLocalDataReader local(context.projectId);
    const qint64 idsVersion = local.idsConfigVersion();
    const qint64 configVersion = local.configVersion();
    // A reference into the context, so each assignment below is what run() later logs and sends
    // with the request.
    IdsRequestReason& reason = context.idsRequest.reason;
    if (idsVersion == 0 && configVersion == 0) {
        reason = IdsRequestReason::LocalDataNotFound;
        return true;
    }
    if (context.probeResponse.result == ProbeResult::Update) {
        reason = IdsRequestReason::VersionChanged;
        return true;
    }
    // The probe described the version it was sent. If the stored ids belong to another one, its
    // answer says nothing about them.
    if (idsVersion != context.probeRequest.version) {
        reason = IdsRequestReason::VersionChanged;
        return true;
    }
    // Ids are stored per filter set, so a matching version is not enough: the current filters need
    // an entry of their own that has not expired.
    const QString key = filterManager->filterMd5(filterManager->cacheFilters(context.projectId));
    if (local.hasIds(key)) {
        if (local.isExpired(key)) {
            reason = IdsRequestReason::Expired;
            return true;
        }
        outcome = Success;
        return false;
    }
    reason = IdsRequestReason::LocalDataNotFound;
    return true;
}

bool KCondictionalIdsUpdateTask::serveIdsFromCache()
{
    KRequestContext& context = *m_context;
    const QJsonObject cache =
        QJsonDocument::fromJson(KLocalDataReader(context.projectId).idsCache()).object();
    if (cache.isEmpty()) {
        return false;
    }
    const qint64 version = kpellix::jsonToInt64(cache.value(QStringLiteral("version")));
    // The sign test must come before the cast, as -1 would turn into a huge unsigned number.
    if (version <= 0 || static_cast<quint64>(version) != context.probeResponse.version) {
        return false;
    }
    QSharedPointer<applib::KIFilterManager> filterManager = applib::filterManager();
    const QString key =
        filterManager ? filterManager->filterMd5(context.idsRequest.filters) : QString();
    // The hash is hexadecimal text, so a difference in letter case alone does not reject the
    // cache.
    if (cache.value(QStringLiteral("filterMD5")).toString().compare(key, Qt::CaseInsensitive) !=
        0) {
        return false;
    }
    context.idsResponse.version = version;
    // The loop below appends, so ids left from an earlier answer would otherwise be mixed in.
    context.idsResponse.ids.clear();
    const QJsonArray ids = cache.value(QStringLiteral("ids")).toArray();
    for (const QJsonValue& id : ids) {
        context.idsResponse.ids.append(kpellix::jsonToInt64(id));
    }
    context.idsResponse.result = IdsResult::Update;
    context.idsResponse.fromCache = true;
    return true;
}

void KCondictionalIdsUpdateTask::run()
{
    if (!m_updater || !m_context) {
        finish(Fatal);
        return;
    }
    TaskExecStatus outcome = Success;
    m_requested = needRequestIds(outcome);
    if (!m_requested) {
        KLOG_INFO_P("KCondictionalIdsUpdateTask::run", m_context->projectId,
                    QStringLiteral("no need to request Ids"));
        finish(outcome);
        return;
    }
    // Connected before the request is sent so that no answer is missed. UniqueConnection keeps a
    // repeated run() from handling one answer twice.
    connect(m_updater.data(), &KPellixIdsUpdater::idsResponseRecevied, this,
            &KIdsUpdateTask::onIdsResponseRecevied, Qt::UniqueConnection);
    prepareIdsRequest();
    // Comes after prepareIdsRequest() because the cache lookup hashes the filters held in the
    // context's request.
    if (serveIdsFromCache()) {
        onIdsResponseRecevied(true, m_context->idsResponse);
        return;
    }
    KLOG_INFO_P("KCondictionalIdsUpdateTask::run", m_context->projectId,
                QStringLiteral("start to request condictional ids.request reason:") +
                    requestReasonText(m_context->idsRequest.reason));
    // The updater gets a weak reference, so this argument does not keep the network manager alive.
    m_updater->request(m_context->idsRequest, m_networkManager.toWeakRef());
}
