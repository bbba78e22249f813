#include "update/kpellixconfigupdater.h"

#include "manager/kthreadpoolaccess.h"
#include "protocol/krequesterror.h"
#include "protocol/kresponseparser.h"

KPellixConfigUpdater::KPellixConfigUpdater()
{
    registerResponseMetaTypes();
}

KPellixConfigUpdater::~KPellixConfigUpdater() = default;

void KPellixConfigUpdater::download(const QUrl& url,
                                    const QWeakPointer<INetworkManager>& networkManager)
{
    KPellixConfigResponse response;
    if (!url.isValid()) {
        response.kind = KRequestError::InvalidUrl;
        response.message = QStringLiteral("invalid url");
        Q_EMIT configResponseRecevied(false, response);
        return;
    }
    QSharedPointer<INetworkManager> manager;
    INetworkRequest* networkRequest = nullptr;
    if (!KUpdaterReplyGate::openRequest(networkManager, manager, networkRequest, response.kind,
                                        response.message)) {
        Q_EMIT configResponseRecevied(false, response);
        return;
    }
    // Through a named strong reference: the handler holds only the weak one.
    const QSharedPointer<KPellixConfigUpdater> strongSelf = sharedFromThis();
    const QWeakPointer<KPellixConfigUpdater> self = strongSelf;
    manager->setReplyHandler(this, [self](INetworkReply* reply) {
        if (const QSharedPointer<KPellixConfigUpdater> updater = self.toStrongRef()) {
            updater->onNetworkReplyReceived(reply);
        }
    });
    networkRequest->setOperation(2);
    networkRequest->setUrl(url);
    KPellixNetworkReply early;
    switch (m_gate.send(*manager, networkRequest, early, response.kind, response.message)) {
        case KUpdaterReplyGate::SendResult::Sent:
            break;
        case KUpdaterReplyGate::SendResult::AnsweredDuringSend:
            postReply(early);
            break;
        case KUpdaterReplyGate::SendResult::NoId:
            Q_EMIT configResponseRecevied(false, response);
            break;
    }
}

void KPellixConfigUpdater::onNetworkReplyReceived(INetworkReply* reply)
{
    KPellixNetworkReply copy;
    if (m_gate.takeReply(reply, copy)) {
        postReply(copy);
    }
}

void KPellixConfigUpdater::postReply(const KPellixNetworkReply& copy)
{
    // The job's reference keeps the updater alive until the reply is handled.
    const QSharedPointer<KPellixConfigUpdater> self = sharedFromThis();
    if (self) {
        postToPool([self, copy] { self->handleReply(copy); });
    }
}

void KPellixConfigUpdater::handleReply(const KPellixNetworkReply& reply)
{
    KPellixConfigResponse response;
    bool success = false;
    if (reply.hasNetworkError()) {
        response.kind = KRequestError::NetworkError;
        response.message = QString::number(reply.networkError);
    } else if (reply.isHttpError()) {
        response.kind = KRequestError::HttpError;
        response.message = QString::number(reply.statusCode);
    } else {
        response = parseConfigResponse(reply.headers, reply.body);
        success = response.kind == KRequestError::NoError;
    }
    response.remoteAddress = reply.remoteAddress;
    Q_EMIT configResponseRecevied(success, response);
}
