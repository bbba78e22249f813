#include "kpushfollower.h"

#include <khost/hostruntime.h>
#include <kpellix/kpellixmanager.h>
#include <runlib/kcc.h>

#include <kcurltransferoptions.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QMetaObject>
#include <QPointer>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QSet>
#include <QTimer>
#include <QUrlQuery>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <curl/curl.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace khost {

namespace {

constexpr qint64 kBackoffBaseMs = 500;
constexpr qint64 kBackoffMaxMs = 60000;
// A stream that stayed open this long was a working connection: the next loss starts
// the backoff from its first step again.
constexpr qint64 kStableStreamMs = 10000;
// How long after a connect the stream's first announcements may take before the follower
// asks the library to check the projects they did not name (the greeting comes with the
// stream's head).
constexpr int kGreetingWindowMs = 1000;
// Lines, and events gathered from many "data:" lines, longer than this are not an event
// this client understands; the connection is dropped instead of buffering without bound.
constexpr int kMaxLine = 1 << 20;
// The server sends a comment at least every 15 s; a stream silent for this long is dead.
constexpr long kSilentStreamSeconds = 45;
// How often a standing-by process tries the follower lock: the stream is taken over
// within about this time after its follower ended.
constexpr int kStandbyRetryMs = 1000;
// Event ids go into a request header: only printable ones of a bounded length are kept.
// nginx's pub/sub module gives a stream of several projects one id naming a position in
// each project's channel (about 13 characters per project), so the bound leaves room for
// the 64 projects its generated stream location accepts.
constexpr int kMaxEventId = 1024;
constexpr char kObjectName[] = "kpellix-push-follower";

qint64 nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool plainEventId(const QByteArray& id)
{
    if (id.isEmpty() || id.size() > kMaxEventId) {
        return false;
    }
    for (char c : id) {
        if (c < 0x21 || c > 0x7e) {
            return false;
        }
    }
    return true;
}

// A folder only this user may change: ours, a folder, no write bits for group or others.
bool privateFolder(const QByteArray& path)
{
    struct stat st;
    return ::lstat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The folder of the library's request locks: $XDG_RUNTIME_DIR when it is private to
// this user, else the home's "run" folder (0700). In a folder others may write to,
// anyone could hold the lock and keep every host of the home off the stream.
QString lockFolder(const QString& home)
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && runtime.startsWith('/') && privateFolder(runtime)) {
        return QDir::cleanPath(QFile::decodeName(runtime));
    }
    if (home.isEmpty()) {
        return QString();
    }
    const QString folder = QDir(home).absoluteFilePath(QStringLiteral("run"));
    const QByteArray native = QFile::encodeName(folder);
    if (::mkdir(native.constData(), 0700) == 0) {
        ::chmod(native.constData(), 0700);
    }
    return privateFolder(native) ? folder : QString();
}

// The served projects: the master switch's list, narrowed to the stream's "pids" when
// the URL names them.
QList<qint64> servedProjects(const QUrl& url)
{
    const QJsonObject vane =
        QJsonDocument::fromJson(
            runlib::kcc::flushRead(QStringLiteral("zavazezaz/common/vane_switch"), QString())
                .toString()
                .toUtf8())
            .object();
    QSet<qint64> named;
    const QString pids = QUrlQuery(url).queryItemValue(QStringLiteral("pids"));
    for (const QString& pid : pids.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        named.insert(pid.trimmed().toLongLong());
    }
    QList<qint64> ids;
    const QJsonArray listed = vane.value(QStringLiteral("kpellix")).toArray();
    for (const QJsonValue id : listed) {
        const double number = id.toDouble(0);
        // The library serves positive 32-bit ids only.
        if (!id.isDouble() || number < 1 || number >= 2147483648.0) {
            continue;
        }
        const qint64 project = static_cast<qint64>(number);
        if ((named.isEmpty() || named.contains(project)) && !ids.contains(project)) {
            ids.append(project);
        }
    }
    return ids;
}

qint64 storedVersion(qint64 projectId)
{
    runlib::kcc::ReadOptions options;
    options.store = QStringLiteral("kpx_%1_data").arg(projectId);
    return runlib::kcc::flushRead(QStringLiteral("config/ver"), QVariant(), options).toLongLong();
}

}  // namespace

// Everything the worker thread touches. Shared with the thread so that the object can
// go while a transfer is being aborted.
struct KPushFollower::Worker
{
    QPointer<KPushFollower> owner;
    QByteArray url;
    QString urlText;
    KCurlTransferOptions options;

    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;  // guarded by mutex; also read by the progress callback
    std::thread thread;

    // Worker thread only (lastEventId is set before the thread starts).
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
        QPointer<KPushFollower> target = owner;
        if (target) {
            QMetaObject::invokeMethod(target.data(), std::forward<F>(f), Qt::QueuedConnection);
        }
    }

    void reportState(const QString& key, State state, const QString& line)
    {
        if (key == lastState) {
            return;
        }
        lastState = key;
        post([owner = owner, state, line]() {
            if (owner) {
                owner->onWorkerState(state, line);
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

KPushFollower::KPushFollower(const QUrl& url, KPellixManager* manager, QObject* parent)
    : QObject(parent), m_url(url), m_manager(manager)
{
    qRegisterMetaType<khost::KPushFollower::State>("khost::KPushFollower::State");
}

KPushFollower::~KPushFollower()
{
    stop();
}

bool KPushFollower::isStreamUrl(const QUrl& url)
{
    return url.isValid() && !url.isRelative() && !url.host().isEmpty() &&
           (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"));
}

KPushFollower* KPushFollower::applicationFollower()
{
    QCoreApplication* app = QCoreApplication::instance();
    return app ? app->findChild<KPushFollower*>(QLatin1String(kObjectName),
                                                Qt::FindDirectChildrenOnly)
               : nullptr;
}

void KPushFollower::setUrl(const QUrl& url)
{
    if (!m_started) {
        m_url = url;
    }
}

void KPushFollower::setManager(KPellixManager* manager)
{
    m_manager = manager;
}

qint64 KPushFollower::backoffCapMs(int attempt)
{
    qint64 cap = kBackoffBaseMs;
    for (int i = 0; i < attempt && cap < kBackoffMaxMs; ++i) {
        cap *= 2;
    }
    return qMin(cap, kBackoffMaxMs);
}

QString KPushFollower::lockFilePath() const
{
    const QString home = HostRuntime::currentHome();
    const QString folder = lockFolder(home);
    if (folder.isEmpty()) {
        return QString();
    }
    // One lock per home and URL. The name stays short and free of path characters.
    const QString canonicalHome = QFileInfo(home).canonicalFilePath();
    const QByteArray digest =
        QCryptographicHash::hash((canonicalHome.isEmpty() ? home : canonicalHome).toUtf8() + '\n' +
                                     m_url.toEncoded(QUrl::RemoveFragment),
                                 QCryptographicHash::Sha256)
            .toHex()
            .left(24);
    return QStringLiteral("%1/pushfollower_%2.lock").arg(folder, QString::fromLatin1(digest));
}

QString KPushFollower::lastEventIdPath() const
{
    QString path = lockFilePath();
    if (!path.isEmpty()) {
        path.chop(int(sizeof(".lock")) - 1);
        path += QStringLiteral(".last-event-id");
    }
    return path;
}

bool KPushFollower::isFollower() const
{
    return m_worker != nullptr;
}

bool KPushFollower::start()
{
    if (m_started) {
        return m_state != State::Stopped;
    }
    if (!isStreamUrl(m_url)) {
        setState(State::Stopped,
                 QStringLiteral("push stream: %1 is not an http or https URL with a host")
                     .arg(m_url.toString(QUrl::RemoveUserInfo)));
        return false;
    }
    // Once per process, before any transfer and on this thread (libcurl's rule).
    static const bool curlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!curlReady) {
        setState(State::Stopped, QStringLiteral("push stream: libcurl could not be set up"));
        return false;
    }
    m_started = true;
    const QString path = lockFilePath();
    if (!path.isEmpty()) {
        m_lock = std::make_unique<QLockFile>(path);
    }
    tryTakeStream();
    return true;
}

void KPushFollower::tryTakeStream()
{
    if (!m_started || m_worker) {
        return;
    }
    const QString urlText = m_url.toString(QUrl::RemoveUserInfo | QUrl::RemoveFragment);
    const bool wasStandingBy = m_state == State::Standby;
    if (m_lock && !m_lock->tryLock(0)) {
        if (m_lock->error() == QLockFile::LockFailedError) {
            if (!m_standbyTimer) {
                m_standbyTimer = new QTimer(this);
                m_standbyTimer->setInterval(kStandbyRetryMs);
                connect(m_standbyTimer, &QTimer::timeout, this, &KPushFollower::tryTakeStream);
            }
            if (!m_standbyTimer->isActive()) {
                m_standbyTimer->start();
            }
            if (m_state == State::Standby) {
                return;  // still another process's stream
            }
            setState(State::Standby,
                     QStringLiteral("push stream: another process of this home follows %1; "
                                    "standing by")
                         .arg(urlText));
            return;
        }
        // Without a usable lock folder the processes cannot agree; a stream each is
        // better than none.
        m_lock.reset();
        setState(State::Connecting,
                 QStringLiteral("push stream: cannot take the follower lock; following %1 "
                                "without it")
                     .arg(urlText));
    }
    if (m_standbyTimer) {
        m_standbyTimer->stop();
    }
    if (wasStandingBy) {
        // The previous follower is gone: whatever it did not hand on is fetched after
        // the stream is open.
        m_checkOnConnect = true;
        setState(State::Connecting,
                 QStringLiteral("push stream: taking over %1 from a process that no longer "
                                "follows it")
                     .arg(urlText));
    } else if (m_state != State::Connecting) {
        setState(State::Connecting, QStringLiteral("push stream: following %1").arg(urlText));
    }
    startWorker(wasStandingBy);
}

void KPushFollower::startWorker(bool resume)
{
    m_worker = std::make_shared<Worker>();
    m_worker->owner = this;
    m_worker->url = m_url.toEncoded(QUrl::RemoveFragment);
    m_worker->urlText = m_url.toString(QUrl::RemoveUserInfo | QUrl::RemoveFragment);
    // Read here, on the owner's thread: the worker never touches the host runtime.
    m_worker->options = KCurlTransferOptions::fromHostConfig();
    if (resume) {
        // Where the previous follower of the home stopped: the service replays what it
        // announced since. A process that follows from its start has its start-up
        // request instead and no use for old announcements.
        QFile file(lastEventIdPath());
        if (file.open(QIODevice::ReadOnly)) {
            const QByteArray id = file.read(kMaxEventId + 1).trimmed();
            if (plainEventId(id)) {
                m_worker->lastEventId = id;
            }
        }
    }
    Worker* worker = m_worker.get();
    m_worker->thread = std::thread([keep = m_worker, worker]() { worker->run(); });
}

void KPushFollower::stop()
{
    if (m_standbyTimer) {
        m_standbyTimer->stop();
    }
    if (m_worker) {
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
    if (m_lock) {
        m_lock->unlock();
        m_lock.reset();
    }
    const bool wasStarted = m_started;
    m_started = false;
    m_checkOnConnect = false;
    m_pendingCheck.clear();
    ++m_checkGeneration;
    if (wasStarted) {
        setState(State::Stopped, QStringLiteral("push stream: stopped"));
    }
}

void KPushFollower::setState(State state, const QString& line)
{
    m_state = state;
    emit stateChanged(state, line);
}

void KPushFollower::onWorkerState(State state, const QString& line)
{
    if (!m_worker) {
        return;  // queued before stop()
    }
    if (state == State::Retrying) {
        // Lost or never opened: announcements may have passed meanwhile.
        m_checkOnConnect = true;
    }
    setState(state, line);
}

void KPushFollower::onWorkerConnected()
{
    if (!m_worker) {
        return;
    }
    emit connected();
    if (m_checkOnConnect) {
        m_checkOnConnect = false;
        // A service that greets a new stream with each project's current version has
        // already told the library what it missed; the check is only for the projects
        // the first moments of the stream did not announce (a service without that
        // greeting, a project it does not know).
        m_pendingCheck = servedProjects(m_url);
        const quint64 generation = ++m_checkGeneration;
        QTimer::singleShot(kGreetingWindowMs, this, [this, generation]() {
            if (generation != m_checkGeneration || !m_worker) {
                return;
            }
            const QList<qint64> projects = m_pendingCheck;
            m_pendingCheck.clear();
            requestCheck(projects);
        });
    }
}

void KPushFollower::onEvent(const KPellixRawMessage& message, const QByteArray& eventId)
{
    if (!m_worker) {
        return;
    }
    if (plainEventId(eventId)) {
        const QString path = lastEventIdPath();
        if (!path.isEmpty()) {
            QSaveFile file(path);
            if (file.open(QIODevice::WriteOnly)) {
                file.write(eventId + '\n');
                file.commit();
            }
        }
    }
    if (!message.data.isEmpty()) {
        if (!m_pendingCheck.isEmpty()) {
            const QJsonObject data = QJsonDocument::fromJson(message.data)
                                         .object()
                                         .value(QStringLiteral("data"))
                                         .toObject();
            const double pid = data.value(QStringLiteral("pid")).toDouble(-1);
            m_pendingCheck.removeAll(static_cast<qint64>(pid));
        }
        if (KPellixManager* target = manager()) {
            // The library checks the message (kind, project, version) itself.
            target->handleMessage(message);
        }
        emit messageReceived(message);
    }
}

void KPushFollower::requestCheck(const QList<qint64>& projects)
{
    KPellixManager* target = manager();
    if (!target || projects.isEmpty()) {
        return;
    }
    // A forced-update message one version above the stored one makes the library probe
    // the service: it downloads only when the service has a newer version.
    QList<KPellixRawMessage> messages;
    for (qint64 project : projects) {
        // Negative ids never collide with the service's message ids.
        const qint64 id = -(QDateTime::currentMSecsSinceEpoch() * 1000 + (++m_checkSerial % 1000));
        const QJsonObject body{{QStringLiteral("op"), 2},
                               {QStringLiteral("id"), static_cast<double>(id)},
                               {QStringLiteral("data"),
                                QJsonObject{{QStringLiteral("pid"), static_cast<double>(project)},
                                            {QStringLiteral("ver"),
                                             static_cast<double>(storedVersion(project) + 1)}}}};
        KPellixRawMessage message;
        message.attributes["action"] = "pellix_cmd";
        message.data = QJsonDocument(body).toJson(QJsonDocument::Compact);
        messages.append(message);
    }
    if (messages.isEmpty()) {
        return;
    }
    target->handleMessages(messages);
    emit checkRequested(projects);
}

KPellixManager* KPushFollower::manager()
{
    if (m_manager) {
        return m_manager;
    }
    // A host that links libkpellix.so has the entry point in the process; the manager
    // is a singleton, so this answers the one the host created and started.
    auto create =
        reinterpret_cast<CreatePellixManagerFn>(::dlsym(RTLD_DEFAULT, "createPellixManager"));
    if (create) {
        m_manager = create();
    } else if (!m_managerMissingReported) {
        m_managerMissingReported = true;
        setState(m_state, QStringLiteral("push stream: no kpellix manager in this process; "
                                         "messages are dropped (KPushFollower::setManager)"));
    }
    return m_manager;
}

void KPushFollower::Worker::run()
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
        reportState(state, State::Retrying, line);
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait_for(lock, std::chrono::milliseconds(pauseMs), [this] { return stopping; });
    }
}

bool KPushFollower::Worker::connectOnce(QString& state, QString& line)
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

size_t KPushFollower::Worker::onHeader(char* data, size_t size, size_t count, void* self)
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
        worker->reportState(QStringLiteral("connected"), State::Following,
                            QStringLiteral("push stream: connected to %1").arg(worker->urlText));
        worker->post([owner = worker->owner]() {
            if (owner) {
                owner->onWorkerConnected();
            }
        });
    }
    return bytes;
}

size_t KPushFollower::Worker::onData(char* data, size_t size, size_t count, void* self)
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

int KPushFollower::Worker::onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<Worker*>(self)->isStopping() ? 1 : 0;
}

void KPushFollower::Worker::handleLine(const QByteArray& line)
{
    if (line.isEmpty()) {
        // An empty line dispatches the event gathered so far.
        KPellixRawMessage message;
        const bool parsed = !eventData.isEmpty() && parseEventData(eventData, message);
        // The id counts once its event is complete: a stream cut in the middle of an
        // event resumes before it.
        const QByteArray id = plainEventId(eventId) ? eventId : QByteArray();
        if (!id.isEmpty()) {
            lastEventId = id;
        }
        if (parsed || !id.isEmpty()) {
            post([owner = owner, message, id]() {
                if (owner) {
                    owner->onEvent(message, id);
                }
            });
        }
        eventData.clear();
        eventId.clear();
        return;
    }
    if (line.startsWith(": subscribed")) {
        const QString projects = QString::fromUtf8(line.mid(12).trimmed());
        post([owner = owner, projects]() {
            if (owner && owner->m_worker) {
                emit owner->subscribed(projects);
            }
        });
        return;
    }
    if (line.startsWith(": replayed")) {
        // The service has sent everything this stream missed since its last event id
        // (or each project's current version): no check of our own is needed.
        post([owner = owner]() {
            if (owner && owner->m_worker) {
                owner->m_pendingCheck.clear();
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

bool KPushFollower::parseEventData(const QByteArray& data, KPellixRawMessage& message)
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

}  // namespace khost
