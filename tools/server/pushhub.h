// Announces new versions to push-stream subscribers. Each announcement is one push
// message with a unique id (ids start at the start-up time in microseconds, so they do
// not repeat across restarts) and is kept in a bounded history so a stream can resume
// after "Last-Event-ID". Thread-safe; subscribers block in waitForEvents.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace kserver {

class PushHub
{
public:
    PushHub();

    // Announces `version` of `projectId` when it is newer than any version announced or
    // seeded for it before; returns the message id, or 0 when nothing was announced.
    qint64 noteVersion(qint64 projectId, qint64 version);
    // Records the current version without announcing it (start-up).
    void seed(qint64 projectId, qint64 version);

    // Waits up to `timeoutMs` for events after `cursor` for `projects`; appends their
    // SSE text to `events` and moves `cursor`. False once the hub is stopped.
    bool waitForEvents(const QSet<qint64>& projects, qint64& cursor, int timeoutMs,
                       QList<QByteArray>& events);
    // The same without waiting (the stream event loop asks after each wake-up).
    void eventsAfter(const QSet<qint64>& projects, qint64& cursor, QList<QByteArray>& events) const;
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
