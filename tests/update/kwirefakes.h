// A network manager of the test's own for the updaters' reply matching: it hands the
// reply handler back to the test and can answer inside send(), before send() returns,
// on the sending thread or on another one.
#pragma once

#include "protocol/inetworkmanager.h"

#include <thread>

// Accepts the settings an updater makes on a request and keeps none of them, so a test on these
// fakes can check call counts and reply matching, not what a request carries.
class KFakeRequest : public INetworkRequest
{
public:
    ~KFakeRequest() override = default;
    void setOperation(int) override {}
    void setUrl(const QUrl&) override {}
    void setHeaders(const QVariantMap&) override {}
    void setParameters(const QVariantMap&) override {}
    void setBody(const QByteArray&, const QString&) override {}
};

// A reply with status 200, no transport error and no headers, so what an updater makes of it
// depends on the body and the request id.
class KFakeReply : public INetworkReply
{
public:
    KFakeReply(qint64 id, const QByteArray& body) : m_id(id), m_body(body) {}
    ~KFakeReply() override = default;
    qint64 requestId() const override { return m_id; }
    int statusCode() const override { return 200; }
    int error() const override { return 0; }
    QVariantMap headers() const override { return {}; }
    QByteArray body() const override { return m_body; }
    QHostAddress remoteAddress() const override { return QHostAddress(QHostAddress::LocalHost); }

private:
    qint64 m_id;
    QByteArray m_body;
};

// Must be created with new, because release() deletes the object. The tests hold it in a
// QSharedPointer whose deleter calls release(), and keep the raw pointer to read the counters.
class KFakeManager : public INetworkManager
{
public:
    enum class Answer
    {
        Later,
        InsideSendSameThread,
        InsideSendOtherThread
    };

    ~KFakeManager() override = default;

    INetworkRequest* createRequest(const QString&) override
    {
        ++createCalls;
        // The request is a member, so the pointer stays valid as long as the manager and repeated
        // calls hand out the same object.
        return failCreate ? nullptr : &request;
    }
    void setReplyHandler(QObject*, NetworkReplyHandler h) override { handler = std::move(h); }
    qint64 send(INetworkRequest*) override
    {
        ++sendCalls;
        // nextId is not advanced: sends return 7 until a test changes it.
        const qint64 id = nextId;
        if (answer == Answer::InsideSendSameThread) {
            deliver(id);
        } else if (answer == Answer::InsideSendOtherThread) {
            std::thread other([this, id] { deliver(id); });
            // Joining here means the answer has been handled before the caller learns the id from
            // the return value.
            other.join();
        }
        return id;
    }
    void release() override { delete this; }

    void deliver(qint64 id)
    {
        // The reply lives on this stack frame, so a handler must copy what it needs before it
        // returns.
        KFakeReply reply(id, body);
        if (handler) {
            handler(&reply);
        }
    }

    Answer answer = Answer::Later;
    bool failCreate = false;
    qint64 nextId = 7;
    QByteArray body = "{\"code\":1110}";
    int createCalls = 0;
    int sendCalls = 0;
    NetworkReplyHandler handler;
    KFakeRequest request;
};
