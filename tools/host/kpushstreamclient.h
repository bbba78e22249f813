// Follows a push stream (server-sent events over http or https) and hands every
// announced message on as a KPellixRawMessage.
//
// The stream runs on a worker thread of its own with libcurl, set up like the network
// module (TLS verification, host.json's CA file and proxy). The HTTP status is checked:
// only a 2xx answer is read as a stream. Every reconnect carries "Last-Event-ID" with
// the id of the last event handed on, so that the server replays what was announced
// while the stream was down. Reconnects wait with exponential backoff and full jitter
// (a random pause up to 0.5 s, doubling per failed attempt up to 60 s); a stream that
// stayed up for a while starts the backoff afresh. Every change of state (connected,
// refused, answered with a status, lost) is reported once through stateChanged, not on
// every retry.
//
// Signals are emitted on the thread that owns the object (the main thread).
#pragma once

#include <kpellix/kpellixrawmessage.h>

#include <QByteArray>
#include <QObject>
#include <QUrl>

#include <memory>

class KPushStreamClient : public QObject
{
    Q_OBJECT
public:
    explicit KPushStreamClient(const QUrl& url, QObject* parent = nullptr);
    // Stops the worker: an open stream is aborted, a pending pause cut short.
    ~KPushStreamClient() override;

    // True for the URLs a push stream can follow: absolute http or https with a host.
    static bool isStreamUrl(const QUrl& url);

    void start();
    void stop();

    // Parses one event's data ({"attrs":{...},"body":"<json text>"}) into a message.
    static bool parseEventData(const QByteArray& data, KPellixRawMessage& message);

    // The pause before reconnect attempt `attempt` (0 for the first after a loss) may
    // last up to this many milliseconds: 500 doubling, at most 60,000.
    static qint64 backoffCapMs(int attempt);

signals:
    void messageReceived(const KPellixRawMessage& message);
    // A 2xx answer arrived: the stream is open.
    void connected();
    // The server's ": subscribed ..." comment arrived: from now on no event is missed.
    void subscribed(const QString& projects);
    // One line for a person: the stream's new state.
    void stateChanged(const QString& line);

private:
    struct Worker;
    std::shared_ptr<Worker> m_worker;
    QUrl m_url;
};
