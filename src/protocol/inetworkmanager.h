// Contract with the network module (libnetmod.so): the factory "createNetworkManager"
// yields an INetworkManager; the library never deletes it but calls release() once when
// its last reference goes.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <functional>

class QObject;

class INetworkRequest
{
public:
    // 2 GET, 4 POST (the numbers of QNetworkAccessManager::Operation).
    virtual void setOperation(int operation) = 0;
    virtual void setUrl(const QUrl& url) = 0;
    virtual void setHeaders(const QVariantMap& headers) = 0;
    // Query parameters; values are URL-encoded by the module.
    virtual void setParameters(const QVariantMap& parameters) = 0;
    virtual void setBody(const QByteArray& body, const QString& contentType) = 0;

protected:
    virtual ~INetworkRequest() = default;
};

class INetworkReply
{
public:
    virtual qint64 requestId() const = 0;
    virtual int statusCode() const = 0;
    // Transport error, 0 when none.
    virtual int error() const = 0;
    // Header names exactly as the server sent them.
    virtual QVariantMap headers() const = 0;
    virtual QByteArray body() const = 0;
    virtual QHostAddress remoteAddress() const = 0;

protected:
    virtual ~INetworkReply() = default;
};

using NetworkReplyHandler = std::function<void(INetworkReply* reply)>;

class INetworkManager
{
public:
    // A new request owned by the manager until send(); null on failure.
    virtual INetworkRequest* createRequest(const QString& reserved) = 0;
    // Replies to every request of this manager go to `handler`, called on a thread of
    // the module. The handler is bound to `receiver`: once the receiver is destroyed it
    // is never called again. The reply is valid only during the call.
    virtual void setReplyHandler(QObject* receiver, NetworkReplyHandler handler) = 0;
    // Sends the request (the manager takes it back); answers the request id that its
    // reply repeats. The reply may arrive before send() returns.
    virtual qint64 send(INetworkRequest* request) = 0;
    // Cancels what is in flight and frees the manager; no handler runs afterwards.
    virtual void release() = 0;

protected:
    virtual ~INetworkManager() = default;
};

// Signature of the module's factory "createNetworkManager". The four strings are
// reserved (the library passes empty ones); the manager is returned through `out`.
using CreateNetworkManagerFn = bool (*)(const QString&, const QString&, const QString&,
                                        const QString&, INetworkManager** out);
