#include "update/kpellixidsupdater.h"

#include "manager/klog.h"
#include "manager/kthreadpoolaccess.h"
#include "protocol/kclientenv.h"
#include "protocol/kendpoints.h"
#include "protocol/krequesterror.h"
#include "protocol/kresponseparser.h"

KPellixIdsUpdater::KPellixIdsUpdater()
{
    registerResponseMetaTypes();
}

KPellixIdsUpdater::~KPellixIdsUpdater() = default;

void KPellixIdsUpdater::request(const KPellixIdsRequest& request,
                                const QWeakPointer<INetworkManager>& networkManager)
{
    KPellixIdsResponse response;
    const QUrl url = idsUrl(request.projectId);
    if (!url.isValid()) {
        response.kind = KRequestError::InvalidUrl;
        response.message = QStringLiteral("invalid url");
        Q_EMIT idsResponseRecevied(false, response);
        return;
    }
    QSharedPointer<INetworkManager> manager;
    INetworkRequest* networkRequest = nullptr;
    if (!KUpdaterReplyGate::openRequest(networkManager, manager, networkRequest, response.kind,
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
    // Through a named strong reference: the handler holds only the weak one.
    const QSharedPointer<KPellixIdsUpdater> strongSelf = sharedFromThis();
    const QWeakPointer<KPellixIdsUpdater> self = strongSelf;
    manager->setReplyHandler(this, [self](INetworkReply* reply) {
        if (const QSharedPointer<KPellixIdsUpdater> updater = self.toStrongRef()) {
            updater->onNetworkReplyReceived(reply);
        }
    });
    networkRequest->setOperation(4);
    networkRequest->setUrl(url);
    networkRequest->setHeaders(idsHeaders(request.rateLimitPass));
    networkRequest->setParameters(commonAttributes(request.version));
    networkRequest->setBody(body, QString());
    KPellixNetworkReply early;
    switch (m_gate.send(*manager, networkRequest, early, response.kind, response.message)) {
        case KUpdaterReplyGate::SendResult::Sent:
            break;
        case KUpdaterReplyGate::SendResult::AnsweredDuringSend:
            postReply(early);
            break;
        case KUpdaterReplyGate::SendResult::NoId:
            Q_EMIT idsResponseRecevied(false, response);
            break;
    }
}

void KPellixIdsUpdater::onNetworkReplyReceived(INetworkReply* reply)
{
    KPellixNetworkReply copy;
    if (m_gate.takeReply(reply, copy)) {
        postReply(copy);
    }
}

void KPellixIdsUpdater::postReply(const KPellixNetworkReply& copy)
{
    // The job's reference keeps the updater alive until the reply is handled.
    const QSharedPointer<KPellixIdsUpdater> self = sharedFromThis();
    if (self) {
        postToPool([self, copy] { self->handleReply(copy); });
    }
}

void KPellixIdsUpdater::handleReply(const KPellixNetworkReply& reply)
{
    KPellixIdsResponse response;
    bool success = false;
    if (reply.hasNetworkError()) {
        response.kind = KRequestError::NetworkError;
        response.message = QString::number(reply.networkError);
    } else if (reply.isHttpError()) {
        response.kind = KRequestError::HttpError;
        response.message = QString::number(reply.statusCode);
        if (reply.isTooManyRequests()) {
            response.traceId = reply.headers.value(QStringLiteral("Trace-Id")).toString();
            response.retryAfterMs = retryAfterMs(reply.headers);
            KLOG_INFO("KPellixIdsUpdater::handleReply",
                      QStringLiteral("X-Retry-After: %1 ms").arg(response.retryAfterMs));
        }
    } else {
        response = parseIdsResponse(reply.headers, reply.body);
        success = response.kind == KRequestError::NoError;
    }
    Q_EMIT idsResponseRecevied(success, response);
}
