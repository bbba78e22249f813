#include "update/kpellixupdateexplorer.h"

#include "base/klog.h"
#include "protocol/kclientenv.h"
#include "protocol/kendpoints.h"
#include "protocol/krequesterror.h"
#include "protocol/kresponseparser.h"

KPellixUpdateExplorer::KPellixUpdateExplorer()
    : m_link(this, &KPellixUpdateExplorer::onNetworkReplyReceived)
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
    QSharedPointer<INetworkManager> manager;
    INetworkRequest* networkRequest = nullptr;
    if (!KUpdaterReplyGate::openRequest(url, networkManager, manager, networkRequest, response.kind,
                                        response.message)) {
        fail(response);
        return;
    }
    const auto configure = [&url, &request](INetworkRequest* r) {
        r->setOperation(2);
        r->setUrl(url);
        r->setHeaders(commonHeaders());
        r->setParameters(probeAttributes(request.version));
    };
    if (!m_link.send(*manager, networkRequest, configure, response.kind, response.message)) {
        fail(response);
    }
}

// Ends an explore() call that got no request out; no reply follows, so this signal is the only one
// for the call.
void KPellixUpdateExplorer::fail(const KPellixProbeResponse& response)
{
    KLOG_WARN_P("KPellixUpdateExplorer::explore", m_projectId.load(),
                KUpdaterReplyGate::describeError(response.kind, response.message));
    Q_EMIT probeResponseReceived(false, response);
}

void KPellixUpdateExplorer::onNetworkReplyReceived(INetworkReply* reply)
{
    m_link.receive(reply);
}

void KPellixUpdateExplorer::handleReply(const KPellixNetworkReply& reply)
{
    KPellixProbeResponse response;
    bool success = false;
    if (!KUpdaterReplyGate::replyFailed(reply, response.kind, response.message)) {
        response = parseProbeResponse(reply.headers, reply.body);
        success = response.kind == KRequestError::NoError;
    }
    // Covers transport, HTTP and parse errors alike, since success is set only when parsing left
    // NoError.
    if (!success) {
        KLOG_WARN_P("KPellixUpdateExplorer::handleReply", m_projectId.load(),
                    KUpdaterReplyGate::describeError(response.kind, response.message));
    }
    // Added last because parsing assigns a whole new response; failed probes carry the address
    // too, and the task's event reports it.
    response.remoteAddress = reply.remoteAddress;
    Q_EMIT probeResponseReceived(success, response);
}
