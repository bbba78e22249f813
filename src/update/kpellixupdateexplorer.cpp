#include "update/kpellixupdateexplorer.h"

#include "manager/klog.h"
#include "manager/kthreadpoolaccess.h"
#include "protocol/kclientenv.h"
#include "protocol/kendpoints.h"
#include "protocol/krequesterror.h"
#include "protocol/kresponseparser.h"

KPellixUpdateExplorer::KPellixUpdateExplorer()
{
    registerResponseMetaTypes();
}

KPellixUpdateExplorer::~KPellixUpdateExplorer() = default;

void KPellixUpdateExplorer::explore(const KPellixProbeRequest& request,
                                    const QWeakPointer<INetworkManager>& networkManager)
{
    KPellixProbeResponse response;
    m_projectId = request.projectId;

    const QUrl url = verUrl(request.projectId);
    if (!url.isValid()) {
        response.kind = KRequestError::InvalidUrl;
        response.message = QStringLiteral("invalid url");
        fail(response);
        return;
    }
    QSharedPointer<INetworkManager> manager;
    INetworkRequest* networkRequest = nullptr;
    if (!KUpdaterReplyGate::openRequest(networkManager, manager, networkRequest, response.kind,
                                        response.message)) {
        fail(response);
        return;
    }
    // Through a named strong reference: the handler holds only the weak one.
    const QSharedPointer<KPellixUpdateExplorer> strongSelf = sharedFromThis();
    const QWeakPointer<KPellixUpdateExplorer> self = strongSelf;
    manager->setReplyHandler(this, [self](INetworkReply* reply) {
        // Holding the updater for the call keeps it whole even if its owner lets go of
        // it on another thread meanwhile.
        if (const QSharedPointer<KPellixUpdateExplorer> updater = self.toStrongRef()) {
            updater->onNetworkReplyReceived(reply);
        }
    });
    networkRequest->setOperation(2);
    networkRequest->setUrl(url);
    networkRequest->setHeaders(commonHeaders());
    networkRequest->setParameters(probeAttributes(request.version));
    KPellixNetworkReply early;
    switch (m_gate.send(*manager, networkRequest, early, response.kind, response.message)) {
        case KUpdaterReplyGate::SendResult::Sent:
            break;
        case KUpdaterReplyGate::SendResult::AnsweredDuringSend:
            postReply(early);
            break;
        case KUpdaterReplyGate::SendResult::NoId:
            fail(response);
            break;
    }
}

void KPellixUpdateExplorer::fail(const KPellixProbeResponse& response)
{
    KLOG_WARN_P("KPellixUpdateExplorer::explore", m_projectId.load(),
                QStringLiteral("%1 %2").arg(errorText(response.kind), response.message));
    Q_EMIT probeResponseReceived(false, response);
}

void KPellixUpdateExplorer::onNetworkReplyReceived(INetworkReply* reply)
{
    KPellixNetworkReply copy;
    if (m_gate.takeReply(reply, copy)) {
        postReply(copy);
    }
}

void KPellixUpdateExplorer::postReply(const KPellixNetworkReply& copy)
{
    // The job's reference keeps the updater alive until the reply is handled.
    const QSharedPointer<KPellixUpdateExplorer> self = sharedFromThis();
    if (self) {
        postToPool([self, copy] { self->handleReply(copy); });
    }
}

void KPellixUpdateExplorer::handleReply(const KPellixNetworkReply& reply)
{
    KPellixProbeResponse response;
    bool success = false;
    if (reply.hasNetworkError()) {
        response.kind = KRequestError::NetworkError;
        response.message = QString::number(reply.networkError);
    } else if (reply.isHttpError()) {
        response.kind = KRequestError::HttpError;
        response.message = QString::number(reply.statusCode);
    } else {
        response = parseProbeResponse(reply.headers, reply.body);
        success = response.kind == KRequestError::NoError;
    }
    if (!success) {
        KLOG_WARN_P("KPellixUpdateExplorer::handleReply", m_projectId.load(),
                    QStringLiteral("%1 %2").arg(errorText(response.kind), response.message));
    }
    response.remoteAddress = reply.remoteAddress;
    Q_EMIT probeResponseReceived(success, response);
}
