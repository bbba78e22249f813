#include "payloadcache.h"

namespace kserver {

bool PayloadCache::obtain(qint64 projectId, qint64 from, qint64 to, const Builder& build,
                          Payload& out)
{
    const Key key{projectId, from, to};
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_entries.find(key);
        if (it != m_entries.end()) {
            out = it->second;
            return true;
        }
    }
    // Built outside the lock: compression of a large document must not stall other downloads.
    Payload built;
    if (!build(built))
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    out = m_entries.emplace(key, built).first->second;
    return true;
}

int PayloadCache::size() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_entries.size());
}

}  // namespace kserver
