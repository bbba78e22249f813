// Test receiver for network replies: copies each reply handed to it by the module
// thread and lets the test read the copies on the main thread.
#pragma once

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QVariantMap>

#include <mutex>

#include "protocol/inetworkmanager.h"

struct KCollectedReply
{
    qint64 requestId = 0;
    int statusCode = 0;
    int error = 0;
    QVariantMap headers;
    QByteArray body;
    QHostAddress remoteAddress;
};

class KReplyCollector : public QObject
{
    Q_OBJECT
public:
    void attach(INetworkManager* manager)
    {
        manager->setReplyHandler(this, [this](INetworkReply* reply) {
            KCollectedReply copy;
            copy.requestId = reply->requestId();
            copy.statusCode = reply->statusCode();
            copy.error = reply->error();
            copy.headers = reply->headers();
            copy.body = reply->body();
            copy.remoteAddress = reply->remoteAddress();
            std::lock_guard<std::mutex> locker(m_mutex);
            m_replies.append(copy);
        });
    }
    int count() const
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        return m_replies.size();
    }
    QList<KCollectedReply> replies() const
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        return m_replies;
    }

private:
    // std::mutex rather than QMutex: ThreadSanitizer sees through it.
    mutable std::mutex m_mutex;
    QList<KCollectedReply> m_replies;
};
