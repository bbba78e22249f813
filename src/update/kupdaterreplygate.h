// The part the three updaters share: checking the URL, reaching the network manager and
// a request object, matching a reply with the request in flight, and the transport and
// HTTP failures of a reply.
//
// The network module may call the reply handler before send() has returned, on its own
// thread or even on the sending thread inside send(). The gate therefore does not hold a
// lock across send(): while a send is in progress it keeps a copy of every reply that
// arrives, and once send() has answered the id it looks for that id among the copies.
// The module thread never waits for the sending thread.
#pragma once

#include <QList>
#include <QSharedPointer>
#include <QString>
#include <QWeakPointer>

#include <mutex>

#include "protocol/kresponses.h"

class INetworkManager;
class QUrl;
class INetworkRequest;
class INetworkReply;

class KUpdaterReplyGate
{
public:
    // Steps common to every send: check the URL (isRequestUrl), lock the manager and create a
    // request. On failure fills the error pair ("invalid url", "netmod null ptr", "request creation
    // failure") and answers false.
    static bool openRequest(const QUrl& url, const QWeakPointer<INetworkManager>& weakManager,
                            QSharedPointer<INetworkManager>& manager, INetworkRequest*& request,
                            int& kind, QString& message);

    enum class SendResult
    {
        Sent,
        AnsweredDuringSend,
        NoId
    };

    // Sends the request and makes its id the pending one. AnsweredDuringSend: the reply
    // came before send() returned and is in `early`. NoId: the module answered no id, so
    // no reply could ever be matched; the error pair is set ("request creation failure").
    SendResult send(INetworkManager& manager, INetworkRequest* request, KPellixNetworkReply& early,
                    int& kind, QString& message);

    // Module thread: true, with the copy, exactly once for the pending id.
    bool takeReply(const INetworkReply* reply, KPellixNetworkReply& copy);

    // A transport error ("NetworkError", its number) or a status other than 200
    // ("HttpError", the status): fills the error pair and answers true. False when the
    // body is to be parsed.
    static bool replyFailed(const KPellixNetworkReply& reply, int& kind, QString& message);

    // The error pair as a log line shows it: "<kind text> <message>", where a transport
    // error's number is followed by libcurl's words ("NetworkError 7: Couldn't connect to
    // server"). The message itself stays the bare number, as events and callers expect.
    static QString describeError(int kind, const QString& message);

private:
    struct EarlyReply
    {
        qint64 requestId = 0;
        KPellixNetworkReply copy;
    };

    std::mutex m_mutex;
    qint64 m_pendingId = 0;
    bool m_sending = false;
    QList<EarlyReply> m_early;
};
