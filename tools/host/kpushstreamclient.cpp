#include "kpushstreamclient.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTimer>

namespace {
// A push stream the server closes is reopened after this pause.
constexpr int kRetryMs = 500;
// Lines longer than this are not an event this client understands; the connection is
// dropped instead of buffering without bound.
constexpr int kMaxLine = 1 << 20;
}  // namespace

KPushStreamClient::KPushStreamClient(const QUrl& url, QObject* parent)
    : QObject(parent), m_url(url), m_socket(new QTcpSocket(this)), m_retry(new QTimer(this))
{
    m_retry->setSingleShot(true);
    m_retry->setInterval(kRetryMs);
    connect(m_retry, &QTimer::timeout, this, &KPushStreamClient::connectToServer);
    connect(m_socket, &QTcpSocket::readyRead, this, &KPushStreamClient::onReadyRead);
    connect(m_socket, &QTcpSocket::disconnected, this, &KPushStreamClient::onDisconnected);
    connect(m_socket, &QTcpSocket::errorOccurred, this, [this]() {
        if (m_socket->state() != QAbstractSocket::ConnectedState) {
            m_retry->start();
        }
    });
    connect(m_socket, &QTcpSocket::connected, this, [this]() {
        QByteArray path = m_url.path(QUrl::FullyEncoded).toUtf8();
        if (path.isEmpty()) {
            path = "/";
        }
        if (m_url.hasQuery()) {
            path += '?' + m_url.query(QUrl::FullyEncoded).toUtf8();
        }
        m_socket->write("GET " + path + " HTTP/1.1\r\nHost: " + m_url.host().toUtf8() +
                        "\r\nAccept: text/event-stream\r\nConnection: keep-alive\r\n\r\n");
    });
}

KPushStreamClient::~KPushStreamClient() = default;

void KPushStreamClient::start()
{
    connectToServer();
}

void KPushStreamClient::connectToServer()
{
    m_buffer.clear();
    m_eventData.clear();
    m_inBody = false;
    m_socket->abort();
    m_socket->connectToHost(m_url.host(), static_cast<quint16>(m_url.port(80)));
}

void KPushStreamClient::onDisconnected()
{
    m_retry->start();
}

void KPushStreamClient::onReadyRead()
{
    m_buffer += m_socket->readAll();
    int end = 0;
    while ((end = m_buffer.indexOf('\n')) >= 0) {
        QByteArray line = m_buffer.left(end);
        m_buffer.remove(0, end + 1);
        if (line.endsWith('\r')) {
            line.chop(1);
        }
        handleLine(line);
    }
    if (m_buffer.size() > kMaxLine) {
        m_socket->abort();
        m_retry->start();
    }
}

void KPushStreamClient::handleLine(const QByteArray& line)
{
    if (!m_inBody) {
        // Status line and headers; the empty line ends them. Chunked framing lines (hex
        // sizes) that may follow are not "data:" lines and are ignored below.
        if (line.isEmpty()) {
            m_inBody = true;
            emit connected();
        }
        return;
    }
    if (line.startsWith(": subscribed")) {
        emit subscribed(QString::fromUtf8(line.mid(12).trimmed()));
        return;
    }
    if (line.startsWith("data:")) {
        QByteArray data = line.mid(5);
        if (data.startsWith(' ')) {
            data.remove(0, 1);
        }
        m_eventData += data;
        return;
    }
    if (line.isEmpty() && !m_eventData.isEmpty()) {
        KPellixRawMessage message;
        if (parseEventData(m_eventData, message)) {
            emit messageReceived(message);
        }
        m_eventData.clear();
    }
}

bool KPushStreamClient::parseEventData(const QByteArray& data, KPellixRawMessage& message)
{
    const QJsonObject event = QJsonDocument::fromJson(data).object();
    if (event.isEmpty()) {
        return false;
    }
    const QJsonObject attrs = event.value(QStringLiteral("attrs")).toObject();
    for (auto it = attrs.begin(); it != attrs.end(); ++it) {
        message.attributes[it.key().toStdString()] = it.value().toString().toStdString();
    }
    message.data = event.value(QStringLiteral("body")).toString().toUtf8();
    return true;
}
