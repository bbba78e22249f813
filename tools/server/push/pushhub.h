// Announces new versions to push-stream subscribers. Each announcement is one push
// message with a unique id, kept in a bounded history. With an announcement log attached
// (the service always has one) announcements are appended to the log in the data folder
// first and taken from there, together with those other processes on the folder appended
// (refresh), so ids and history survive restarts. A new stream is greeted with the newest
// announcement of each of its projects that is newer than its "Last-Event-ID" (every one
// for a fresh stream): a host that missed a publish while its stream was cut or the
// service was down learns of it on reconnecting, and one that holds the version already
// drops the message on comparing versions. Thread-safe; subscribers block in
// waitForEvents.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace kserver {

class AnnouncementLog;

class PushHub
{
public:
    // One announcement in the history: its place (consecutive numbers), project and SSE
    // event text, shared by every stream that gets it.
    struct Announced
    {
        qint64 seq;
        qint64 projectId;
        QByteArray event;
    };

    PushHub();

    // Announces `version` of `projectId` when it is newer than any version announced or
    // seeded for it before; returns the message id, or 0 when nothing was announced.
    qint64 noteVersion(qint64 projectId, qint64 version);
    // Announces `version` again with a new message id, whatever was announced before (the
    // operator's push); the message id, or 0 when it could not be announced.
    qint64 forceAnnounce(qint64 projectId, qint64 version);
    // Records the current version without announcing it (start-up, without a log).
    void seed(qint64 projectId, qint64 version);
    // From now on announcements go through `log`; what it holds becomes the history. Set
    // once before the server starts; the log outlives the hub.
    void attachLog(AnnouncementLog* log);
    // Off: noteVersion announces nothing, only what others append to the log is sent
    // (versions are announced once exported where the clients probe).
    void setAnnounceServed(bool on);
    // Takes in what other processes appended to the log.
    void refresh();
    // For a stream that opens now: the greeting comment, then the newest announcement of
    // each of `projects` newer than `lastEventId` (0, or an id this hub does not know,
    // counts as none seen), then ": replayed N" (N of them); `cursor` gets the position
    // for waitForEvents/eventsAfter.
    QByteArray open(const QSet<qint64>& projects, qint64 lastEventId, qint64& cursor) const;

    // Waits up to `timeoutMs` for events after `cursor` for `projects`; appends their
    // SSE text to `events` and moves `cursor`. False once the hub is stopped.
    bool waitForEvents(const QSet<qint64>& projects, qint64& cursor, int timeoutMs,
                       QList<QByteArray>& events);
    // The same without waiting (the stream event loop asks after each wake-up).
    void eventsAfter(const QSet<qint64>& projects, qint64& cursor, QList<QByteArray>& events) const;
    // Every announcement after `cursor`, whatever its project, into `out` (cleared first),
    // in order; moves `cursor`. An event loop takes these once for all of its streams.
    void announcedAfter(qint64& cursor, std::vector<Announced>& out) const;
    // Called, outside the hub's lock, after each announcement and on stop(); set once
    // before the server starts.
    void setWakeup(std::function<void()> wakeup);
    // Cursor for a new subscriber: everything after the message id `lastEventId`
    // (0 = only what comes from now on).
    qint64 cursorAfter(qint64 lastEventId) const;
    void stop();

    // The push message body (the client parses this text) and its SSE event.
    static QByteArray messageBody(qint64 messageId, qint64 projectId, qint64 version);
    static QByteArray sseEvent(qint64 messageId, qint64 projectId, qint64 version);
    // The event's data line: {"attrs":{"action":"pellix_cmd"},"body":"<message body>"}
    // (also what nginx's pub/sub module is given to send as the data of its event).
    static QByteArray eventData(qint64 messageId, qint64 projectId, qint64 version);
    // The "pids" query value: comma-separated project ids, at least one; false with the
    // client's error text otherwise.
    static bool parseProjectList(const QString& text, QSet<qint64>& projects, QString& error);
    // The comment a new subscriber gets first: ": subscribed 60,61".
    static QByteArray greeting(const QSet<qint64>& projects);

private:
    struct Entry
    {
        qint64 seq;
        qint64 messageId;
        qint64 projectId;
        QByteArray event;
    };
    // The second half of an announcement: with the log, its entry taken into the history;
    // without, a new id (none when not `force` and the version is not newer than known).
    qint64 settle(qint64 projectId, qint64 version, bool logged, bool force);
    // Appends under m_mutex; true when something was taken in.
    bool takeIn(qint64 messageId, qint64 projectId, qint64 version);
    void takeInFromLog();
    // The index in m_history of the first entry after `cursor`; under m_mutex.
    size_t firstAfter(qint64 cursor) const;

    std::mutex m_logMutex;  // guards m_log's reading state; taken before m_mutex
    AnnouncementLog* m_log = nullptr;
    bool m_announceServed = true;
    QHash<qint64, Entry> m_latest;  // project -> its newest announcement
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Entry> m_history;
    QHash<qint64, qint64> m_known;
    qint64 m_seq = 0;
    qint64 m_nextId;
    bool m_stopped = false;
    std::function<void()> m_wakeup;
};

}  // namespace kserver
