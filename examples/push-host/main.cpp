// push-host: a host that forwards push messages to the library. It follows the push
// stream of a configuration service (server-sent events whose data is
// {"attrs": {...}, "body": "..."}), hands every message to the library, which downloads
// the announced version at once, and prints every change of the modules it watches.
// The stream is followed the way kpellix-host's "run --push" does: only a 2xx answer is
// a stream, reconnects back off with jitter and resume with Last-Event-ID, and an
// oversized line drops the connection.
//
//   kpellix-host --home H init --server http://127.0.0.1:8080 --project 60
//   push-host H http://127.0.0.1:8080/api/v4/push?pids=60 60 1001 1002
#include <applib/kcoreapplication.h>
#include <khost/configuration/kconfigreader.h>
#include <khost/configuration/kconfigwatcher.h>
#include <kpellix/kpellixmanager.h>

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <cstdio>

namespace {

// Reconnects wait a random pause up to a cap (full jitter) that starts at 0.5 s and
// doubles per failed attempt up to 60 s, so that many hosts that lost the service at the
// same moment do not come back all at once.
constexpr qint64 kBackoffBaseMs = 500;
constexpr qint64 kBackoffMaxMs = 60000;
// A stream that stayed open this long was a working connection: the next loss starts
// the backoff from its first step again.
constexpr qint64 kStableStreamMs = 10000;
// A line, or an event gathered from many "data:" lines, longer than this is not an event
// this host understands: the connection is dropped instead of buffering without bound.
constexpr int kMaxLine = 1 << 20;

// Follows the push stream and turns its bytes into messages: "data:" lines collect one
// event, "id:" names it, an empty line ends it. Only a 2xx answer is read as a stream;
// every reconnect sends "Last-Event-ID" so that the service replays what it announced
// while the stream was down.
class PushStream : public QObject
{
public:
    PushStream(const QUrl& url, KPellixManager* manager, QObject* parent)
        : QObject(parent), m_url(url), m_manager(manager)
    {
    }

    void open()
    {
        QNetworkRequest request(m_url);
        request.setRawHeader("Accept", "text/event-stream");
        request.setRawHeader("Cache-Control", "no-cache");
        if (!m_lastEventId.isEmpty()) {
            request.setRawHeader("Last-Event-ID", m_lastEventId);
        }
        m_buffer.clear();
        m_event.clear();
        m_eventId.clear();
        m_streaming = false;
        QNetworkReply* reply = m_network.get(request);
        connect(reply, &QNetworkReply::readyRead, this, [this, reply]() { read(reply); });
        connect(reply, &QNetworkReply::finished, this, [this, reply]() {
            reply->deleteLater();
            // The service closed the stream, answered with an error or could not be
            // reached: try again after a pause.
            if (m_streaming && m_opened.elapsed() >= kStableStreamMs) {
                m_attempt = 0;
            }
            qint64 cap = kBackoffBaseMs;
            for (int i = 0; i < m_attempt && cap < kBackoffMaxMs; ++i) {
                cap *= 2;
            }
            cap = qMin(cap, kBackoffMaxMs);
            ++m_attempt;
            const int pause = QRandomGenerator::global()->bounded(int(cap) + 1);
            QTimer::singleShot(pause, this, &PushStream::open);
        });
    }

private:
    void read(QNetworkReply* reply)
    {
        if (!m_streaming) {
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            if (status < 200 || status >= 300) {
                // An error page (or a redirect) is not a stream.
                std::fprintf(stderr, "push stream: HTTP %d\n", status);
                reply->abort();
                return;
            }
            m_streaming = true;
            m_opened.start();
        }
        m_buffer += reply->readAll();
        int end = 0;
        while ((end = m_buffer.indexOf('\n')) >= 0) {
            QByteArray line = m_buffer.left(end);
            m_buffer.remove(0, end + 1);
            if (line.endsWith('\r')) {
                line.chop(1);
            }
            handleLine(line);
            if (m_event.size() > kMaxLine) {
                reply->abort();  // an event that does not end; the stream is reopened
                return;
            }
        }
        if (m_buffer.size() > kMaxLine) {
            reply->abort();  // a line that does not end; the stream is reopened
        }
    }

    void handleLine(const QByteArray& line)
    {
        if (line.isEmpty()) {
            if (!m_event.isEmpty()) {
                forward(m_event);
            }
            // The id counts once its event is complete: a stream cut in the middle of an
            // event resumes before it.
            if (!m_eventId.isEmpty()) {
                m_lastEventId = m_eventId;
            }
            m_event.clear();
            m_eventId.clear();
        } else if (line.startsWith(": subscribed")) {
            // From here on no published version can be missed.
            std::printf("push stream subscribed\n");
            std::fflush(stdout);
        } else if (line.startsWith("data:")) {
            if (!m_event.isEmpty()) {
                m_event += '\n';
            }
            m_event += line.mid(5).trimmed();
        } else if (line.startsWith("id:")) {
            const QByteArray id = line.mid(3).trimmed();
            // The id goes into a request header: only a plain printable value is kept.
            const bool plain =
                std::all_of(id.begin(), id.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
            if (plain) {
                m_eventId = id;
            }
        }
    }

    void forward(const QByteArray& event)
    {
        const QJsonObject object = QJsonDocument::fromJson(event).object();
        KPellixRawMessage message;
        const QJsonObject attrs = object.value(QStringLiteral("attrs")).toObject();
        for (auto it = attrs.begin(); it != attrs.end(); ++it) {
            message.attributes[it.key().toStdString()] = it.value().toString().toStdString();
        }
        message.data = object.value(QStringLiteral("body")).toString().toUtf8();
        if (message.data.isEmpty()) {
            return;
        }
        std::printf("push message: %s\n", message.data.constData());
        std::fflush(stdout);
        // The library checks the message (kind, project, version) itself.
        m_manager->handleMessage(message);
    }

    QUrl m_url;
    KPellixManager* m_manager;
    QNetworkAccessManager m_network;
    QElapsedTimer m_opened;
    QByteArray m_buffer;
    QByteArray m_event;
    QByteArray m_eventId;
    QByteArray m_lastEventId;
    int m_attempt = 0;
    bool m_streaming = false;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: push-host HOME PUSH_URL PROJECT MODULE...\n");
        return 2;
    }
    const QUrl url(QString::fromLocal8Bit(argv[2]));
    const qint64 project = QByteArray(argv[3]).toLongLong();
    if (!url.isValid() || project <= 0) {
        std::fprintf(stderr, "push-host: PUSH_URL must be a URL and PROJECT a positive integer\n");
        return 2;
    }
    applib::KCoreApplication app(argc, argv, QString::fromLocal8Bit(argv[1]));

    KPellixManager* manager = createPellixManager();
    manager->start();

    khost::KConfigWatcher watcher(manager);
    const khost::KConfigReader reader(project);
    for (int i = 4; i < argc; ++i) {
        const qint64 module = QByteArray(argv[i]).toLongLong();
        watcher.subscribeModule(project, module, &app, [reader](qint64, qint64 changed) {
            std::printf("module %lld: %s\n", static_cast<long long>(changed),
                        qPrintable(reader.value(changed).value_or(QStringLiteral("(removed)"))));
            std::fflush(stdout);
        });
    }

    PushStream stream(url, manager, &app);
    stream.open();

    const int rc = app.exec();
    deletePellixManager();
    return rc;
}
