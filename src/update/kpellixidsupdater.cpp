#include "update/kpellixidsupdater.h"

#include "base/klog.h"
#include "protocol/kclientenv.h"
#include "protocol/kendpoints.h"
#include "protocol/krequesterror.h"
#include "protocol/kresponseparser.h"

KPellixIdsUpdater::KPellixIdsUpdater() : m_link(this, &KPellixIdsUpdater::onNetworkReplyReceived)
{
    registerResponseMetaTypes();
}

KPellixIdsUpdater::~KPellixIdsUpdater() = default;

void KPellixIdsUpdater::request(const KPellixIdsRequest& request,
                                const QWeakPointer<INetworkManager>& networkManager)
{
    KPellixIdsResponse response;
    const QUrl url = idsUrl(request.projectId);
    QSharedPointer<INetworkManager> manager;
    INetworkRequest* networkRequest = nullptr;
    if (!KUpdaterReplyGate::openRequest(url, networkManager, manager, networkRequest, response.kind,
                                        response.message)) {
        Q_EMIT idsResponseRecevied(false, response);
        return;
    }
    const QByteArray body = idsRequestBody(request.filters);
    if (body.isEmpty()) {
        // The request object stays with the manager, which frees it on release().
        response.kind = KRequestError::RequestSeralizationFailure;
        response.message = QStringLiteral("failed to serialize");
        Q_EMIT idsResponseRecevied(false, response);
        return;
    }
    m_idsCheck =
        kpellix_signing::idsCheck(request.projectId, request.localIdsVersion, request.filters);
    const auto configure = [&url, &request, &body](INetworkRequest* r) {
        r->setOperation(4);
        r->setUrl(url);
        r->setHeaders(idsHeaders(request.rateLimitPass));
        r->setParameters(commonAttributes(request.version));
        r->setBody(body, QString());
    };
    if (!m_link.send(*manager, networkRequest, configure, response.kind, response.message)) {
        Q_EMIT idsResponseRecevied(false, response);
    }
}

void KPellixIdsUpdater::onNetworkReplyReceived(INetworkReply* reply)
{
    m_link.receive(reply);
}

void KPellixIdsUpdater::handleReply(const KPellixNetworkReply& reply)
{
    KPellixIdsResponse response;
    bool success = false;
    if (KUpdaterReplyGate::replyFailed(reply, response.kind, response.message)) {
        // A transport error has no status worth reading.
        if (response.kind == KRequestError::HttpError && reply.isTooManyRequests()) {
            response.traceId = reply.headers.value(QStringLiteral("Trace-Id")).toString();
            response.retryAfterMs = retryAfterMs(reply.headers);
            KLOG_INFO("KPellixIdsUpdater::handleReply",
                      QStringLiteral("X-Retry-After: %1 ms").arg(response.retryAfterMs));
        }
    } else {
        response = parseIdsResponse(reply.headers, reply.body);
        response.remoteAddress = reply.remoteAddress;
        success = response.kind == KRequestError::NoError;
        if (success && m_idsCheck &&
            !m_idsCheck(reply.body, response.version, response.ids, response.kind,
                        response.message)) {
            response.result = IdsResult::Unknown;
            response.ids.clear();
            success = false;
        }
    }
    Q_EMIT idsResponseRecevied(success, response);
}
