#include "pushhub.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>

namespace kserver {

namespace {
constexpr size_t kHistory = 1000;
}

PushHub::PushHub() : m_nextId(QDateTime::currentMSecsSinceEpoch() * 1000) {}

void PushHub::seed(qint64 projectId, qint64 version)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (version > m_known.value(projectId, 0))
        m_known.insert(projectId, version);
}

qint64 PushHub::noteVersion(qint64 projectId, qint64 version)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (version <= m_known.value(projectId, 0))
        return 0;
    m_known.insert(projectId, version);
    const qint64 id = m_nextId++;
    m_history.push_back(Entry{++m_seq, id, projectId, sseEvent(id, projectId, version)});
    while (m_history.size() > kHistory)
        m_history.pop_front();
    m_changed.notify_all();
    return id;
}

qint64 PushHub::cursorAfter(qint64 lastEventId) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (lastEventId <= 0)
        return m_seq;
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
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopped = true;
    m_changed.notify_all();
}

QByteArray PushHub::messageBody(qint64 messageId, qint64 projectId, qint64 version)
{
    QJsonObject data{{QStringLiteral("pid"), static_cast<double>(projectId)},
                     {QStringLiteral("ver"), static_cast<double>(version)}};
    QJsonObject body{{QStringLiteral("op"), 2},
                     {QStringLiteral("id"), static_cast<double>(messageId)},
                     {QStringLiteral("data"), data}};
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

QByteArray PushHub::sseEvent(qint64 messageId, qint64 projectId, qint64 version)
{
    QJsonObject envelope{
        {QStringLiteral("attrs"),
         QJsonObject{{QStringLiteral("action"), QStringLiteral("pellix_cmd")}}},
        {QStringLiteral("body"), QString::fromUtf8(messageBody(messageId, projectId, version))}};
    return "id: " + QByteArray::number(messageId) +
           "\nevent: pellix\ndata: " + QJsonDocument(envelope).toJson(QJsonDocument::Compact) +
           "\n\n";
}

}  // namespace kserver
