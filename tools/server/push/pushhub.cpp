/*
 * Turns version numbers into announcements and hands them to streams as finished SSE text.
 * noteVersion and forceAnnounce get a message id from the attached log or, without one, from
 * m_nextId; takeIn then stores the entry in both m_history and m_latest. Readers hold a cursor
 * into m_seq: open sets it and replays the newest entry per project, and waitForEvents,
 * eventsAfter or announcedAfter move it on. Where both locks are held, m_logMutex is taken before
 * m_mutex.
 */
#include "push/pushhub.h"

#include "data/announcementlog.h"
#include "data/datastore.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <chrono>

namespace kserver {

namespace {
// Only m_history is cut to this length. m_latest keeps one entry per project beyond it, so open
// can still replay a project last announced more than 1000 entries ago.
constexpr size_t kHistory = 1000;
}

PushHub::PushHub() : m_nextId(QDateTime::currentMSecsSinceEpoch() * 1000) {}

void PushHub::seed(qint64 projectId, qint64 version)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (version > m_known.value(projectId, 0))
        m_known.insert(projectId, version);
}

bool PushHub::takeIn(qint64 messageId, qint64 projectId, qint64 version)
{
    // Ids must rise through the history, since open and cursorAfter compare against them; an entry
    // that is read twice or out of order is dropped here.
    if (!m_history.empty() && messageId <= m_history.back().messageId)
        return false;
    // A forced version may be older than the known one: with 7 known and 5 forced, 7 stays known,
    // while m_latest takes 5 and open replays it.
    if (version > m_known.value(projectId, 0))
        m_known.insert(projectId, version);
    const Entry entry{++m_seq, messageId, projectId, sseEvent(messageId, projectId, version)};
    m_history.push_back(entry);
    m_latest.insert(projectId, entry);
    while (m_history.size() > kHistory)
        m_history.pop_front();
    return true;
}

void PushHub::takeInFromLog()
{
    bool taken = false;
    {
        // Held from the read until the entries are stored; otherwise two threads could store their
        // batches in swapped order and takeIn would drop the lower ids.
        std::lock_guard<std::mutex> logLock(m_logMutex);
        if (!m_log)
            return;
        const QList<Announcement> fresh = m_log->readNew();
        std::lock_guard<std::mutex> lock(m_mutex);
        // takeIn stands left of the || so that it runs for every announcement, also after one was
        // taken.
        for (const Announcement& a : fresh)
            taken = takeIn(a.id, a.projectId, a.version) || taken;
        if (taken)
            m_changed.notify_all();
    }
    if (taken && m_wakeup)
        m_wakeup();
}

void PushHub::attachLog(AnnouncementLog* log)
{
    {
        std::lock_guard<std::mutex> logLock(m_logMutex);
        m_log = log;
    }
    takeInFromLog();
}

void PushHub::setAnnounceServed(bool on)
{
    std::lock_guard<std::mutex> logLock(m_logMutex);
    m_announceServed = on;
}

void PushHub::refresh()
{
    takeInFromLog();
}

qint64 PushHub::noteVersion(qint64 projectId, qint64 version)
{
    bool logged = false;
    {
        std::lock_guard<std::mutex> logLock(m_logMutex);
        logged = m_log != nullptr;
        if (logged) {
            if (!m_announceServed || version <= 0)
                return 0;
            {
                // Known from the log already: spare the rescan a lock and a read per project.
                std::lock_guard<std::mutex> lock(m_mutex);
                if (version <= m_known.value(projectId, 0))
                    return 0;
            }
            Announcement made;
            QString error;
            if (!m_log->announce(projectId, version, made, error)) {
                // Not announced now; the next rescan tries again.
                return 0;
            }
            if (made.id == 0)
                return 0;
        }
    }
    // m_logMutex must be free by now, because settle takes it again through takeInFromLog.
    return settle(projectId, version, logged, false);
}

qint64 PushHub::forceAnnounce(qint64 projectId, qint64 version)
{
    if (version <= 0)
        return 0;
    bool logged = false;
    {
        std::lock_guard<std::mutex> logLock(m_logMutex);
        logged = m_log != nullptr;
        if (logged) {
            Announcement made;
            QString error;
            if (!m_log->announce(projectId, version, made, error, true) || made.id == 0)
                return 0;
        }
    }
    return settle(projectId, version, logged, true);
}

qint64 PushHub::settle(qint64 projectId, qint64 version, bool logged, bool force)
{
    if (logged) {
        // The log gave the announcement its id; the history takes it in from there.
        takeInFromLog();
        std::lock_guard<std::mutex> lock(m_mutex);
        // Another thread may have taken the entry in already, so the id is looked up here; it is
        // the project's newest at this moment.
        const auto it = m_latest.constFind(projectId);
        return it != m_latest.constEnd() ? it->messageId : 0;
    }
    qint64 id = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Check and insert share one lock, so two callers with the same version make one
        // announcement. An unknown project counts as version 0, so unforced versions start at 1.
        if (!force && version <= m_known.value(projectId, 0))
            return 0;
        id = m_nextId++;
        takeIn(id, projectId, version);
        m_changed.notify_all();
    }
    if (m_wakeup)
        m_wakeup();
    return id;
}

QByteArray PushHub::open(const QSet<qint64>& projects, qint64 lastEventId, qint64& cursor) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Taken under the same lock as the replay, so a later announcement lies after the cursor and
    // is neither lost nor sent twice.
    cursor = m_seq;
    // An id from before a restart is known through the log; one this hub never gave out
    // (another deployment, a clock set back) cannot be trusted to mean "seen".
    if (m_history.empty() || lastEventId > m_history.back().messageId || lastEventId < 0)
        lastEventId = 0;
    std::vector<const Entry*> newest;
    for (qint64 project : projects) {
        const auto it = m_latest.constFind(project);
        if (it != m_latest.constEnd() && it->messageId > lastEventId)
            newest.push_back(&it.value());
    }
    // Ascending, because a client reports the last id it read: were 70 sent before 40 and the
    // stream cut between them, 40 would be skipped on the reconnect.
    std::sort(newest.begin(), newest.end(),
              [](const Entry* a, const Entry* b) { return a->messageId < b->messageId; });
    QByteArray text = greeting(projects);
    for (const Entry* e : newest)
        text += e->event;
    // Tells a follower that nothing it missed is left out, so it needs no probe of its own
    // after the reconnect (an SSE comment: other readers skip it).
    text += ": replayed " + QByteArray::number(static_cast<qint64>(newest.size())) + "\n\n";
    return text;
}

void PushHub::setWakeup(std::function<void()> wakeup)
{
    m_wakeup = std::move(wakeup);
}

size_t PushHub::firstAfter(qint64 cursor) const
{
    // Sequence numbers in the history are consecutive: the entry after `cursor` is found
    // without a walk through the history, which every stream asks after each publish.
    if (m_history.empty() || cursor < m_history.front().seq)
        return 0;
    // With seq 5 at the front and cursor 7 the index is 7 - 5 + 1 = 3, which is seq 8. A cursor at
    // the newest entry gives the size, so the callers' loops do not run.
    return static_cast<size_t>(std::min<qint64>(cursor - m_history.front().seq + 1,
                                                static_cast<qint64>(m_history.size())));
}

void PushHub::eventsAfter(const QSet<qint64>& projects, qint64& cursor,
                          QList<QByteArray>& events) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (size_t i = firstAfter(cursor); i < m_history.size(); ++i) {
        const Entry& e = m_history[i];
        if (projects.contains(e.projectId))
            events.append(e.event);
    }
    cursor = m_seq;
}

void PushHub::announcedAfter(qint64& cursor, std::vector<Announced>& out) const
{
    out.clear();
    std::lock_guard<std::mutex> lock(m_mutex);
    for (size_t i = firstAfter(cursor); i < m_history.size(); ++i) {
        const Entry& e = m_history[i];
        out.push_back(Announced{e.seq, e.projectId, e.event});
    }
    cursor = m_seq;
}

qint64 PushHub::cursorAfter(qint64 lastEventId) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (lastEventId <= 0)
        return m_seq;
    // With ids 10, 20, 30 at seq 4, 5, 6 and lastEventId 10, the first newer entry is seq 5 and
    // the cursor 4. An id older than the whole history yields all that is kept.
    for (const Entry& e : m_history) {
        if (e.messageId > lastEventId)
            return e.seq - 1;
    }
    return m_seq;
}

bool PushHub::waitForEvents(const QSet<qint64>& projects, qint64& cursor, int timeoutMs,
                            QList<QByteArray>& events)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // An announcement made before the wait began ends it at once. One for another project ends it
    // too: the result is then true without events, as after a timeout.
    m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                       [&] { return m_stopped || m_seq > cursor; });
    if (m_stopped)
        return false;
    for (size_t i = firstAfter(cursor); i < m_history.size(); ++i) {
        const Entry& e = m_history[i];
        if (projects.contains(e.projectId))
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
    // Empty parts are skipped: "60,,61," yields 60 and 61, while "," ends in the second error.
    // After a failure `projects` may hold the ids read so far.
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
    // Doubles are exact up to 2^53, about 9.0e15; ids counted in microseconds since 1970 are near
    // 1.8e15. Keys come out sorted: {"data":{"pid":60,"ver":5},"id":7,"op":2}.
    QJsonObject data{{QStringLiteral("pid"), static_cast<double>(projectId)},
                     {QStringLiteral("ver"), static_cast<double>(version)}};
    QJsonObject body{{QStringLiteral("op"), 2},
                     {QStringLiteral("id"), static_cast<double>(messageId)},
                     {QStringLiteral("data"), data}};
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

QByteArray PushHub::eventData(qint64 messageId, qint64 projectId, qint64 version)
{
    // The body is a string that itself holds JSON, so a reader parses twice. The compact form
    // matters: a line break would end the SSE data line early.
    QJsonObject envelope{
        {QStringLiteral("attrs"),
         QJsonObject{{QStringLiteral("action"), QStringLiteral("pellix_cmd")}}},
        {QStringLiteral("body"), QString::fromUtf8(messageBody(messageId, projectId, version))}};
    return QJsonDocument(envelope).toJson(QJsonDocument::Compact);
}

QByteArray PushHub::sseEvent(qint64 messageId, qint64 projectId, qint64 version)
{
    return "id: " + QByteArray::number(messageId) +
           "\nevent: pellix\ndata: " + eventData(messageId, projectId, version) + "\n\n";
}

}  // namespace kserver
