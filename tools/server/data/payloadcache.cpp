/*
 * A least-recently-used store built from a list, which holds the payloads in order of use, and a
 * map from key to list position. obtain() answers from them or runs the builder with the mutex
 * released, then records the result. The list, the map and m_bytes change together under m_mutex,
 * so they describe the same entries.
 */
#include "data/payloadcache.h"

namespace kserver {

PayloadCache::PayloadCache(qint64 capacityBytes) : m_capacity(qMax<qint64>(0, capacityBytes)) {}

qint64 PayloadCache::costOf(const Payload& payload)
{
    return payload.body.size() + payload.etag.size();
}

bool PayloadCache::obtain(qint64 projectId, qint64 from, qint64 to, const Builder& build,
                          Payload& out)
{
    const Key key{projectId, from, to};
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_entries.find(key);
        if (it != m_entries.end()) {
            // splice relinks the node without moving its contents, so the iterators in m_entries
            // stay valid.
            m_order.splice(m_order.begin(), m_order, it->second);
            out = it->second->payload;
            return true;
        }
    }
    // Built outside the lock: compression of a large document must not stall other downloads.
    Payload built;
    if (!build(built))
        return false;
    out = built;
    const qint64 cost = costOf(built);
    if (cost > m_capacity)
        return true;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_entries.count(key))
        return true;  // another thread built it meanwhile
    m_order.push_front(Entry{key, built});
    m_entries.emplace(key, m_order.begin());
    m_bytes += cost;
    // The new entry fits the capacity by itself, so eviction stops before reaching it: at capacity
    // 100, entries of 60 and then 50 leave the 50.
    while (m_bytes > m_capacity && !m_order.empty()) {
        m_bytes -= costOf(m_order.back().payload);
        m_entries.erase(m_order.back().key);
        m_order.pop_back();
    }
    return true;
}

int PayloadCache::size() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_entries.size());
}

qint64 PayloadCache::bytes() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bytes;
}

}  // namespace kserver
