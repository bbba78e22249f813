// Follows a configuration service's push stream (server-sent events over http or https)
// and hands every announced message to the library's manager, so that a published
// version is downloaded at once instead of at the next scheduled request.
//
// One stream per user, host home and URL, however many host processes run: a process
// follows only while it holds the follower lock (a QLockFile in the user's lock folder,
// the folder of the request locks). The other processes stand by, retrying the lock
// every second; they learn about new data through the notify record the follower's
// download writes. When the follower ends or is killed, the next attempt takes the
// stale lock over and that process opens the stream.
//
// The stream runs with libcurl on a worker thread of its own, set up like the network
// module (TLS verification, host.json's CA file and proxy). Only a 2xx answer is read
// as a stream. Reconnects carry "Last-Event-ID" with the id of the last event handed on
// (kept beside the lock file, so that a process taking the stream over resumes where
// the previous follower stopped) and wait with exponential backoff and full jitter (up
// to 0.5 s, doubling per failed attempt up to 60 s). After a connection that followed an
// outage (a lost stream, failed attempts or a takeover) the follower also hands the
// manager a check of every served project, so that a version published while nobody
// followed is fetched even if the service no longer replays its announcement.
//
// The manager is the one given; without one, the process's createPellixManager() is
// looked up when the first message arrives (a host that links libkpellix.so). A host
// application (KCoreApplication) makes a follower by itself when host.json names a push
// URL; applicationFollower() finds it.
//
// Threads: the methods and signals belong to the thread that owns the object (the main
// thread).
#pragma once

#include <hostapi/khostexport.h>
#include <kpellix/kpellixrawmessage.h>

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include <memory>

class KPellixManager;
class QLockFile;
class QTimer;

namespace khost {

/// \brief Follows a service's push stream and hands its announcements to the manager; of
/// the processes of a host home one follows, the others stand by.
///
/// \code
/// const QUrl url(QStringLiteral("http://127.0.0.1:8080/api/v4/push?pids=60"));
/// khost::KPushFollower follower(url, manager);
/// QObject::connect(&follower, &khost::KPushFollower::stateChanged,
///                  [](khost::KPushFollower::State, const QString& line) { qInfo() << line; });
/// follower.start();
/// \endcode
class KHOST_EXPORT KPushFollower : public QObject
{
    Q_OBJECT
public:
    enum class State
    {
        Stopped,     // not started, stopped, or the URL cannot be followed
        Standby,     // another process of this home follows the stream
        Connecting,  // this process follows: opening the stream
        Following,   // this process follows: the stream is open
        Retrying     // this process follows: the stream was lost or refused; backing off
    };
    Q_ENUM(State)

    KPushFollower(const QUrl& url, KPellixManager* manager = nullptr, QObject* parent = nullptr);
    // Stops: an open stream is aborted, the follower lock released.
    ~KPushFollower() override;

    // True for the URLs a push stream can follow: absolute http or https with a host.
    static bool isStreamUrl(const QUrl& url);
    // The follower a KCoreApplication made from host.json, or null.
    static KPushFollower* applicationFollower();

    QUrl url() const { return m_url; }
    // Before start() only.
    void setUrl(const QUrl& url);
    void setManager(KPellixManager* manager);

    // Answers false (state Stopped, with a line) when the URL cannot be followed.
    bool start();
    void stop();
    State state() const { return m_state; }
    // This process holds the follower lock.
    bool isFollower() const;
    // The follower lock file of this home and URL; empty when there is no private folder.
    QString lockFilePath() const;

    // Parses one event's data ({"attrs":{...},"body":"<json text>"}) into a message.
    static bool parseEventData(const QByteArray& data, KPellixRawMessage& message);
    // The pause before reconnect attempt `attempt` (0 for the first after a loss) may
    // last up to this many milliseconds: 500 doubling, at most 60,000.
    static qint64 backoffCapMs(int attempt);

signals:
    // Emitted after the message was handed to the manager.
    void messageReceived(const KPellixRawMessage& message);
    // A 2xx answer arrived: the stream is open.
    void connected();
    // The server's ": subscribed ..." comment arrived: from now on no event is missed.
    void subscribed(const QString& projects);
    // The projects whose check was handed to the manager after an outage.
    void checkRequested(const QList<qint64>& projects);
    // The new state and one line for a person; a repeated failure is reported once.
    void stateChanged(khost::KPushFollower::State state, const QString& line);

private:
    struct Worker;
    void tryTakeStream();
    void startWorker(bool resume);
    void setState(State state, const QString& line);
    void onWorkerState(State state, const QString& line);
    void onWorkerConnected();
    void onEvent(const KPellixRawMessage& message, const QByteArray& eventId);
    void requestCheck(const QList<qint64>& projects);
    KPellixManager* manager();
    QString lastEventIdPath() const;

    QUrl m_url;
    KPellixManager* m_manager = nullptr;
    State m_state = State::Stopped;
    std::unique_ptr<QLockFile> m_lock;
    QTimer* m_standbyTimer = nullptr;
    std::shared_ptr<Worker> m_worker;
    bool m_started = false;
    // Set when the next open stream follows an outage and a check must go with it.
    bool m_checkOnConnect = false;
    bool m_managerMissingReported = false;
    qint64 m_checkSerial = 0;
    // Projects of a pending check after a connect; a project the stream announces first
    // (the service's greeting) leaves it. The generation drops a timer of an older connect.
    QList<qint64> m_pendingCheck;
    quint64 m_checkGeneration = 0;
};

}  // namespace khost
