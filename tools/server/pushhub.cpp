/*
 * Keeps the latest known version per project and turns each newer one into an SSE message.
 * noteVersion numbers the message, stores it in the history and wakes waiters; readers hold only a
 * cursor, the last sequence number they have seen, and collect later entries. One mutex guards
 * this state. The wake-up callback is read without the mutex, so it must be set before other
 * threads use the hub.
 */
#include "pushhub.h"

#include "datastore.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <chrono>

namespace kserver {

namespace {
// Shared by all projects; a stream that resumes from further back gets only what is still kept.
constexpr size_t kHistory = 1000;
}

PushHub::PushHub() : m_nextId(QDateTime::currentMSecsSinceEpoch() * 1000) {}

void PushHub::seed(qint64 projectId, qint64 version)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (version > m_known.value(projectId, 0))
        m_known.insert(projectId, version);
}

// Only the version passed in is announced: going from 3 to 5 gives one message, for 5.
qint64 PushHub::noteVersion(qint64 projectId, qint64 version)
{
    qint64 id = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (version <= m_known.value(projectId, 0))
            return 0;
        m_known.insert(projectId, version);
        id = m_nextId++;
        m_history.push_back(Entry{++m_seq, id, projectId, sseEvent(id, projectId, version)});
        while (m_history.size() > kHistory)
            m_history.pop_front();
        m_changed.notify_all();
    }
    if (m_wakeup)
        m_wakeup();
    return id;
}

void PushHub::setWakeup(std::function<void()> wakeup)
{
    m_wakeup = std::move(wakeup);
}

void PushHub::eventsAfter(const QSet<qint64>& projects, qint64& cursor,
                          QList<QByteArray>& events) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const Entry& e : m_history) {
        if (e.seq > cursor && projects.contains(e.projectId))
            events.append(e.event);
    }
    // Moves past entries of other projects too, so they are not looked at as new again.
    cursor = m_seq;
}

qint64 PushHub::cursorAfter(qint64 lastEventId) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (lastEventId <= 0)
        return m_seq;
    for (const Entry& e : m_history) {
        // Readers take entries with a seq above the cursor, so it is set one below the first newer
        // entry: seq 8 gives cursor 7. An id older than the history yields everything still kept.
        if (e.messageId > lastEventId)
            return e.seq - 1;
    }
    return m_seq;
}

bool PushHub::waitForEvents(const QSet<qint64>& projects, qint64& cursor, int timeoutMs,
                            QList<QByteArray>& events)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // A message for any project ends the wait, so true can come back with no events, as after a
    // timeout.
    m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                       [&] { return m_stopped || m_seq > cursor; });
    if (m_stopped)
        return false;
    for (const Entry& e : m_history) {
        if (e.seq > cursor && projects.contains(e.projectId))
            events.append(e.event);
    }
    cursor = m_seq;
    return true;
}

void PushHub::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopped = true;
        m_changed.notify_all();
    }
    if (m_wakeup)
        m_wakeup();
}

bool PushHub::parseProjectList(const QString& text, QSet<qint64>& projects, QString& error)
{
    projects.clear();
    for (const QString& part : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        qint64 id = 0;
        if (!DataStore::parseProjectId(part.trimmed(), id)) {
            error = QStringLiteral("pids must be a comma-separated list of project ids");
            return false;
        }
        projects.insert(id);
    }
    if (projects.isEmpty()) {
        error = QStringLiteral("pids must name at least one project");
        return false;
    }
    return true;
}

QByteArray PushHub::greeting(const QSet<qint64>& projects)
{
    QList<qint64> sorted(projects.begin(), projects.end());
    std::sort(sorted.begin(), sorted.end());
    QByteArray text = ": subscribed ";
    for (int i = 0; i < sorted.size(); ++i) {
        if (i > 0)
            text += ',';
        text += QByteArray::number(sorted.at(i));
    }
    return text + "\n\n";
}

QByteArray PushHub::messageBody(qint64 messageId, qint64 projectId, qint64 version)
{
    // The numbers are stored as doubles, exact up to 2^53, about 9.0e15; message ids, near 1.7e15,
    // fit.
    QJsonObject data{{QStringLiteral("pid"), static_cast<double>(projectId)},
                     {QStringLiteral("ver"), static_cast<double>(version)}};
    QJsonObject body{{QStringLiteral("op"), 2},
                     {QStringLiteral("id"), static_cast<double>(messageId)},
                     {QStringLiteral("data"), data}};
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

QByteArray PushHub::sseEvent(qint64 messageId, qint64 projectId, qint64 version)
{
    // The body goes in as a string, not as a nested object, so a client parses JSON twice. Compact
    // output has no line breaks, which keeps the event on one data line; the blank line ends the
    // event.
    QJsonObject envelope{
        {QStringLiteral("attrs"),
         QJsonObject{{QStringLiteral("action"), QStringLiteral("pellix_cmd")}}},
        {QStringLiteral("body"), QString::fromUtf8(messageBody(messageId, projectId, version))}};
    return "id: " + QByteArray::number(messageId) +
           "\nevent: pellix\ndata: " + QJsonDocument(envelope).toJson(QJsonDocument::Compact) +
           "\n\n";
}

}  // namespace kserver
