// push-host: a host that forwards push messages to the library. It follows the push
// stream of a configuration service (server-sent events whose data is
// {"attrs": {...}, "body": "..."}), hands every message to the library, which downloads
// the announced version at once, and prints every change of the modules it watches.
//
//   kpellix-host --home H init --server http://127.0.0.1:8080 --project 60
//   push-host H http://127.0.0.1:8080/api/v4/push?pids=60 60 1001 1002
#include <applib/kcoreapplication.h>
#include <khost/configuration/kconfigreader.h>
#include <khost/configuration/kconfigwatcher.h>
#include <kpellix/kpellixmanager.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>
#include <cstdio>

namespace {

// Turns the stream's bytes into messages: "data:" lines collect one event, an empty
// line ends it.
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
        QNetworkReply* reply = m_network.get(request);
        connect(reply, &QNetworkReply::readyRead, this, [this, reply]() { read(reply); });
        connect(reply, &QNetworkReply::finished, this, [this, reply]() {
            reply->deleteLater();
            // The service closed the stream or could not be reached: try again shortly.
            QTimer::singleShot(1000, this, &PushStream::open);
        });
    }

private:
    void read(QNetworkReply* reply)
    {
        m_buffer += reply->readAll();
        int end = 0;
        while ((end = m_buffer.indexOf('\n')) >= 0) {
            const QByteArray line = m_buffer.left(end).trimmed();
            m_buffer.remove(0, end + 1);
            if (line.startsWith(": subscribed")) {
                // From here on no published version can be missed.
                std::printf("push stream subscribed\n");
                std::fflush(stdout);
            } else if (line.startsWith("data:")) {
                m_event += line.mid(5).trimmed();
            } else if (line.isEmpty() && !m_event.isEmpty()) {
                forward(m_event);
                m_event.clear();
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
    QByteArray m_buffer;
    QByteArray m_event;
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
