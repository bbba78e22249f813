/*
 * Holds the checks the updaters share around one request. openRequest() yields a manager and a
 * request or an error pair; send() and takeReply() match the reply to the single pending id under
 * m_mutex, even if it arrives before send() knows that id. replyFailed() then sorts out transport
 * and HTTP failures before parsing, and describeError() words an error pair for the log.
 */
#include "update/kupdaterreplygate.h"

#include <QUrl>

#include <dlfcn.h>

#include "protocol/inetworkmanager.h"
#include "protocol/kendpoints.h"
#include "protocol/krequesterror.h"

bool KUpdaterReplyGate::openRequest(const QUrl& url,
                                    const QWeakPointer<INetworkManager>& weakManager,
                                    QSharedPointer<INetworkManager>& manager,
                                    INetworkRequest*& request, int& kind, QString& message)
{
    // Nothing leaves without an absolute http(s) URL with a host.
    if (!isRequestUrl(url)) {
        kind = KRequestError::InvalidUrl;
        message = QStringLiteral("invalid url");
        return false;
    }
    // The strong reference goes back to the caller, which keeps the manager alive until the
    // request has been sent.
    manager = weakManager.toStrongRef();
    if (!manager) {
        kind = KRequestError::NetmodOperationError;
        message = QStringLiteral("netmod null ptr");
        return false;
    }
    request = manager->createRequest(QString());
    if (!request) {
        kind = KRequestError::NetmodOperationError;
        message = QStringLiteral("request creation failure");
        return false;
    }
    return true;
}

KUpdaterReplyGate::SendResult KUpdaterReplyGate::send(INetworkManager& manager,
                                                      INetworkRequest* request,
                                                      KPellixNetworkReply& early, int& kind,
                                                      QString& message)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Forgets the id of an earlier request, so its late reply can no longer match.
        m_pendingId = 0;
        m_sending = true;
        m_early.clear();
    }
    // Called without the lock: a reply handler running inside this call enters takeReply(), which
    // takes the same mutex and would deadlock.
    const qint64 id = manager.send(request);

    std::lock_guard<std::mutex> lock(m_mutex);
    m_sending = false;
    const QList<EarlyReply> arrived = std::move(m_early);
    m_early.clear();
    if (id == 0) {
        kind = KRequestError::NetmodOperationError;
        message = QStringLiteral("request creation failure");
        return SendResult::NoId;
    }
    // If replies 41 and 42 arrived meanwhile and the id is 42, the copy of 42 is returned and 41
    // is dropped. m_pendingId stays 0, so a repeated 42 is ignored.
    for (const EarlyReply& reply : arrived) {
        if (reply.requestId == id) {
            early = reply.copy;
            return SendResult::AnsweredDuringSend;
        }
    }
    m_pendingId = id;
    return SendResult::Sent;
}

bool KUpdaterReplyGate::takeReply(const INetworkReply* reply, KPellixNetworkReply& copy)
{
    if (!reply) {
        return false;
    }
    const qint64 id = reply->requestId();
    std::lock_guard<std::mutex> lock(m_mutex);
    // The id is not known yet, so the reply is set aside for send() to match, and false keeps the
    // caller from posting it.
    if (m_sending) {
        if (id != 0) {
            m_early.append(EarlyReply{id, KPellixNetworkReply(reply)});
        }
        return false;
    }
    if (id == 0 || id != m_pendingId) {
        return false;
    }
    // Cleared so that a second reply with the same id is not handled again.
    m_pendingId = 0;
    copy = KPellixNetworkReply(reply);
    return true;
}

namespace {

// The network module reports libcurl's codes. The text for a code comes from libcurl
// itself when the module has it loaded (it is not a dependency of this library): the
// code with libcurl's words, as "7: Couldn't connect to server", else the code alone.
QString networkErrorText(int code)
{
    using StrError = const char* (*)(int);
    // Looked up once: if libcurl is not loaded at the first call, later calls also give the bare
    // number. The handle is not closed, so the function pointer stays valid.
    static const StrError curlText = []() -> StrError {
        void* curl = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD);
        return curl ? reinterpret_cast<StrError>(::dlsym(curl, "curl_easy_strerror")) : nullptr;
    }();
    const char* text = curlText ? curlText(code) : nullptr;
    if (!text || !*text || qstrcmp(text, "Unknown error") == 0) {
        return QString::number(code);
    }
    return QStringLiteral("%1: %2").arg(code).arg(QString::fromUtf8(text));
}

}  // namespace

bool KUpdaterReplyGate::replyFailed(const KPellixNetworkReply& reply, int& kind, QString& message)
{
    // Tested first, so a reply with a network error is reported as such whatever its status code.
    if (reply.hasNetworkError()) {
        kind = KRequestError::NetworkError;
        message = QString::number(reply.networkError);
        return true;
    }
    if (reply.isHttpError()) {
        kind = KRequestError::HttpError;
        message = QString::number(reply.statusCode);
        return true;
    }
    return false;
}

QString KUpdaterReplyGate::describeError(int kind, const QString& message)
{
    bool isNumber = false;
    const int code = message.toInt(&isNumber);
    // Only a network error's number is a libcurl code; an HTTP status such as 404 stays as it is.
    const QString detail =
        kind == KRequestError::NetworkError && isNumber ? networkErrorText(code) : message;
    return QStringLiteral("%1 %2").arg(errorText(kind), detail);
}
