// Follows the reference server's push stream (server-sent events over plain HTTP on the
// local machine) and hands every announced message on as a KPellixRawMessage.
// Reconnects after a lost connection. Main thread.
#pragma once

#include <kpellix/kpellixrawmessage.h>

#include <QByteArray>
#include <QObject>
#include <QUrl>

class QTcpSocket;
class QTimer;

class KPushStreamClient : public QObject
{
    Q_OBJECT
public:
    explicit KPushStreamClient(const QUrl& url, QObject* parent = nullptr);
    ~KPushStreamClient() override;

    void start();

    // Parses one event's data line ({"attrs":{...},"body":"<json text>"}) into a message.
    static bool parseEventData(const QByteArray& data, KPellixRawMessage& message);

signals:
    void messageReceived(const KPellixRawMessage& message);
    void connected();
    // The server's ": subscribed ..." comment arrived: from now on no event is missed.
    void subscribed(const QString& projects);

private:
    void connectToServer();
    void onReadyRead();
    void onDisconnected();
    void handleLine(const QByteArray& line);

    QUrl m_url;
    QTcpSocket* m_socket = nullptr;
    QTimer* m_retry = nullptr;
    QByteArray m_buffer;
    QByteArray m_eventData;
    bool m_inBody = false;
};
