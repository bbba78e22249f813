#include "kpushstreamclient.h"

#include <kcurltransferoptions.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QPointer>
#include <QRandomGenerator>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <curl/curl.h>

namespace {

constexpr qint64 kBackoffBaseMs = 500;
constexpr qint64 kBackoffMaxMs = 60000;
// A stream that stayed open this long was a working connection: the next loss starts
// the backoff from its first step again.
constexpr qint64 kStableStreamMs = 10000;
// Lines, and events gathered from many "data:" lines, longer than this are not an event
// this client understands; the connection is dropped instead of buffering without bound.
constexpr int kMaxLine = 1 << 20;
// The server sends a comment at least every 15 s; a stream silent for this long is dead.
constexpr long kSilentStreamSeconds = 45;

qint64 nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Everything the worker thread touches. Shared with the thread so that the object can
// go while a transfer is being aborted.
struct KPushStreamClient::Worker
{
    QPointer<KPushStreamClient> owner;
    QByteArray url;
    QString urlText;
    KCurlTransferOptions options;

    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;  // guarded by mutex; also read by the progress callback
    std::thread thread;

    // Worker thread only.
    QByteArray lastEventId;
    QByteArray buffer;
    QByteArray eventData;
    QByteArray eventId;
    long status = 0;
    bool streaming = false;
    qint64 openedAtMs = 0;
    QString lastState;

    bool isStopping()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return stopping;
    }

    // Queued to the owner's thread; dropped when the owner is gone by then.
    template <typename F>
    void post(F&& f)
    {
        QPointer<KPushStreamClient> target = owner;
        if (target) {
            QMetaObject::invokeMethod(target.data(), std::forward<F>(f), Qt::QueuedConnection);
        }
    }

    void reportState(const QString& state, const QString& line)
    {
        if (state == lastState) {
            return;
        }
        lastState = state;
        post([owner = owner, line]() {
            if (owner) {
                emit owner->stateChanged(line);
            }
        });
    }

    void run();
    // One connection; answers true when a 2xx stream was open (since openedAtMs).
    bool connectOnce(QString& state, QString& line);
    void handleLine(const QByteArray& line);

    static size_t onHeader(char* data, size_t size, size_t count, void* self);
    static size_t onData(char* data, size_t size, size_t count, void* self);
    static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
};

KPushStreamClient::KPushStreamClient(const QUrl& url, QObject* parent) : QObject(parent), m_url(url)
{
}

KPushStreamClient::~KPushStreamClient()
{
    stop();
}

bool KPushStreamClient::isStreamUrl(const QUrl& url)
{
    return url.isValid() && !url.isRelative() && !url.host().isEmpty() &&
           (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"));
}

qint64 KPushStreamClient::backoffCapMs(int attempt)
{
    qint64 cap = kBackoffBaseMs;
    for (int i = 0; i < attempt && cap < kBackoffMaxMs; ++i) {
        cap *= 2;
    }
    return qMin(cap, kBackoffMaxMs);
}

void KPushStreamClient::start()
{
    if (m_worker || !isStreamUrl(m_url)) {
        return;
    }
    // Once per process, before any transfer and on this thread (libcurl's rule).
    static const bool curlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!curlReady) {
        emit stateChanged(QStringLiteral("push stream: libcurl could not be set up"));
        return;
    }
    m_worker = std::make_shared<Worker>();
    m_worker->owner = this;
    m_worker->url = m_url.toEncoded(QUrl::RemoveFragment);
    m_worker->urlText = m_url.toString(QUrl::RemoveUserInfo | QUrl::RemoveFragment);
    // Read here, on the owner's thread: the worker never touches the host runtime.
    m_worker->options = KCurlTransferOptions::fromHostConfig();
    Worker* worker = m_worker.get();
    m_worker->thread = std::thread([keep = m_worker, worker]() { worker->run(); });
}

void KPushStreamClient::stop()
{
    if (!m_worker) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_worker->mutex);
        m_worker->stopping = true;
    }
    m_worker->wake.notify_all();
    if (m_worker->thread.joinable()) {
        m_worker->thread.join();
    }
    m_worker.reset();
}

void KPushStreamClient::Worker::run()
{
    int attempt = 0;
    while (!isStopping()) {
        QString state;
        QString line;
        const bool opened = connectOnce(state, line);
        if (isStopping()) {
            break;
        }
        if (opened && nowMs() - openedAtMs >= kStableStreamMs) {
            attempt = 0;
        }
        const qint64 cap = backoffCapMs(attempt);
        // Full jitter: anywhere between no pause and the cap, so that many hosts that
        // lost the same server do not come back in step.
        const qint64 pauseMs = QRandomGenerator::global()->bounded(static_cast<int>(cap) + 1);
        if (attempt < 30) {
            ++attempt;
        }
        reportState(state, line);
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait_for(lock, std::chrono::milliseconds(pauseMs), [this] { return stopping; });
    }
}

bool KPushStreamClient::Worker::connectOnce(QString& state, QString& line)
{
    buffer.clear();
    eventData.clear();
    eventId.clear();
    status = 0;
    streaming = false;
    openedAtMs = 0;

    CURL* easy = curl_easy_init();
    if (!easy) {
        state = QStringLiteral("setup");
        line = QStringLiteral("push stream: cannot set up a transfer; retrying");
        return false;
    }
    curl_easy_setopt(easy, CURLOPT_URL, url.constData());
    options.applyTransport(easy);
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Accept: text/event-stream");
    headers = curl_slist_append(headers, "Cache-Control: no-cache");
    if (!lastEventId.isEmpty()) {
        // What the server announced while this client was away is replayed after it.
        headers =
            curl_slist_append(headers, QByteArray("Last-Event-ID: " + lastEventId).constData());
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    // Through a proxy, https runs in a CONNECT tunnel whose "200 Connection established"
    // would otherwise reach onHeader and read as the stream's own answer.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Worker::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Worker::onData);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Worker::onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    // No total time-out: the stream is meant to stay open. A silent one is given up.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, kSilentStreamSeconds);

    const CURLcode result = curl_easy_perform(easy);
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);

    const bool opened = streaming;
    if (status != 0 && !opened) {
        state = QStringLiteral("status %1").arg(status);
        line = QStringLiteral("push stream: %1 answered HTTP %2; retrying with backoff")
                   .arg(urlText)
                   .arg(status);
    } else if (opened) {
        state = QStringLiteral("lost");
        line =
            QStringLiteral("push stream: connection to %1 lost (%2); reconnecting")
                .arg(urlText, result == CURLE_OK ? QStringLiteral("closed by the server")
                                                 : QString::fromUtf8(curl_easy_strerror(result)));
    } else {
        state = QStringLiteral("error %1").arg(int(result));
        line = QStringLiteral("push stream: cannot reach %1: %2; retrying with backoff")
                   .arg(urlText, QString::fromUtf8(curl_easy_strerror(result)));
    }
    return opened;
}

size_t KPushStreamClient::Worker::onHeader(char* data, size_t size, size_t count, void* self)
{
    auto* worker = static_cast<Worker*>(self);
    const size_t bytes = size * count;
    const QByteArray line = QByteArray(data, int(bytes)).trimmed();
    if (line.startsWith("HTTP/")) {
        // "HTTP/1.1 200 OK", "HTTP/2 200"; a redirect or 100 Continue starts over.
        const QList<QByteArray> parts = line.split(' ');
        worker->status = parts.size() > 1 ? parts.at(1).toLong() : 0;
    } else if (line.isEmpty() && worker->status >= 200 && worker->status < 300) {
        worker->streaming = true;
        worker->openedAtMs = nowMs();
        worker->reportState(QStringLiteral("connected"),
                            QStringLiteral("push stream: connected to %1").arg(worker->urlText));
        worker->post([owner = worker->owner]() {
            if (owner) {
                emit owner->connected();
            }
        });
    }
    return bytes;
}

size_t KPushStreamClient::Worker::onData(char* data, size_t size, size_t count, void* self)
{
    auto* worker = static_cast<Worker*>(self);
    const size_t bytes = size * count;
    if (!worker->streaming) {
        // The body of an error answer (or of a redirect) is not a stream.
        return worker->status >= 300 && worker->status < 400 ? bytes : 0;
    }
    worker->buffer.append(data, int(bytes));
    int end = 0;
    while ((end = worker->buffer.indexOf('\n')) >= 0) {
        QByteArray line = worker->buffer.left(end);
        worker->buffer.remove(0, end + 1);
        if (line.endsWith('\r')) {
            line.chop(1);
        }
        worker->handleLine(line);
        if (worker->eventData.size() > kMaxLine) {
            return 0;  // an event that does not end; the stream is reopened
        }
    }
    if (worker->buffer.size() > kMaxLine) {
        return 0;  // aborts the transfer; the stream is reopened
    }
    return bytes;
}

int KPushStreamClient::Worker::onProgress(void* self, curl_off_t, curl_off_t, curl_off_t,
                                          curl_off_t)
{
    return static_cast<Worker*>(self)->isStopping() ? 1 : 0;
}

void KPushStreamClient::Worker::handleLine(const QByteArray& line)
{
    if (line.isEmpty()) {
        // An empty line dispatches the event gathered so far.
        if (!eventData.isEmpty()) {
            KPellixRawMessage message;
            if (parseEventData(eventData, message)) {
                post([owner = owner, message]() {
                    if (owner) {
                        emit owner->messageReceived(message);
                    }
                });
            }
        }
        // The id counts once its event is complete: a stream cut in the middle of an
        // event resumes before it.
        if (!eventId.isEmpty()) {
            lastEventId = eventId;
        }
        eventData.clear();
        eventId.clear();
        return;
    }
    if (line.startsWith(": subscribed")) {
        const QString projects = QString::fromUtf8(line.mid(12).trimmed());
        post([owner = owner, projects]() {
            if (owner) {
                emit owner->subscribed(projects);
            }
        });
        return;
    }
    if (line.startsWith(':')) {
        return;  // a comment (keep-alive)
    }
    const int colon = line.indexOf(':');
    const QByteArray field = colon < 0 ? line : line.left(colon);
    QByteArray value = colon < 0 ? QByteArray() : line.mid(colon + 1);
    if (value.startsWith(' ')) {
        value.remove(0, 1);
    }
    if (field == "data") {
        if (!eventData.isEmpty()) {
            eventData += '\n';
        }
        eventData += value;
    } else if (field == "id" && !value.contains('\0')) {
        eventId = value;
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
