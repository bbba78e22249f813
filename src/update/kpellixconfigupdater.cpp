#include "update/kpellixconfigupdater.h"

#include "protocol/krequesterror.h"
#include "protocol/kresponseparser.h"

KPellixConfigUpdater::KPellixConfigUpdater()
    : m_link(this, &KPellixConfigUpdater::onNetworkReplyReceived)
{
    registerResponseMetaTypes();
}

KPellixConfigUpdater::~KPellixConfigUpdater() = default;

void KPellixConfigUpdater::download(const QUrl& url,
                                    const QWeakPointer<INetworkManager>& networkManager)
{
    KPellixConfigResponse response;
    QSharedPointer<INetworkManager> manager;
    INetworkRequest* networkRequest = nullptr;
    if (!KUpdaterReplyGate::openRequest(url, networkManager, manager, networkRequest, response.kind,
                                        response.message)) {
        Q_EMIT configResponseRecevied(false, response);
        return;
    }
    const auto configure = [&url](INetworkRequest* r) {
        r->setOperation(2);
        r->setUrl(url);
    };
    if (!m_link.send(*manager, networkRequest, configure, response.kind, response.message)) {
        Q_EMIT configResponseRecevied(false, response);
    }
}

void KPellixConfigUpdater::onNetworkReplyReceived(INetworkReply* reply)
{
    m_link.receive(reply);
}

void KPellixConfigUpdater::handleReply(const KPellixNetworkReply& reply)
{
    KPellixConfigResponse response;
    bool success = false;
    if (!KUpdaterReplyGate::replyFailed(reply, response.kind, response.message) &&
        (!m_bodyCheck || m_bodyCheck(reply.body, response.kind, response.message))) {
        response = parseConfigResponse(reply.headers, reply.body);
        success = response.kind == KRequestError::NoError;
    }
    response.remoteAddress = reply.remoteAddress;
    Q_EMIT configResponseRecevied(success, response);
}
