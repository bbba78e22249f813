/*
 * Tallies open push streams per project from a shared list of weak references: note() appends, and
 * perProject() prunes the dead ones and counts the rest. prune() takes no lock itself, so both
 * call it with the mutex held.
 */
#include "console/streamcensus.h"

#include "http/httpresponse.h"

#include <algorithm>

namespace kserver {

void StreamCensus::prune()
{
    m_streams.erase(
        std::remove_if(m_streams.begin(), m_streams.end(),
                       [](const std::weak_ptr<PushSubscription>& s) { return s.expired(); }),
        m_streams.end());
}

void StreamCensus::note(const std::shared_ptr<PushSubscription>& stream)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Pruned as it grows, so closed streams never pile up between two looks.
    if (m_streams.size() >= 64 && (m_streams.size() & (m_streams.size() - 1)) == 0)
        prune();
    m_streams.push_back(stream);
}

QMap<qint64, int> StreamCensus::perProject()
{
    QMap<qint64, int> counts;
    std::lock_guard<std::mutex> lock(m_mutex);
    prune();
    for (const auto& weak : m_streams) {
        // A stream can still die after prune(), so each one is locked again before its projects
        // are read.
        if (const auto stream = weak.lock()) {
            for (qint64 project : stream->projects)
                ++counts[project];
        }
    }
    return counts;
}

}  // namespace kserver
