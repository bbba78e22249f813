#include "pushfanout.h"

namespace kserver {

void PushFanout::add(Subscriber* subscriber)
{
    subscriber->m_slot = m_subscribers.size();
    m_subscribers.push_back(subscriber);
}

void PushFanout::remove(Subscriber* subscriber)
{
    const std::size_t slot = subscriber->m_slot;
    if (slot >= m_subscribers.size() || m_subscribers[slot] != subscriber)
        return;
    if (m_announcing) {
        // The loop in announce() walks the slots by index: leave a hole, filled after.
        m_subscribers[slot] = nullptr;
        ++m_holes;
        return;
    }
    m_subscribers[slot] = m_subscribers.back();
    m_subscribers[slot]->m_slot = slot;
    m_subscribers.pop_back();
}

void PushFanout::announce(const PushHub& hub)
{
    hub.announcedAfter(m_cursor, m_batch);
    if (m_batch.empty())
        return;
    const Batch batch{m_batch, std::chrono::steady_clock::now()};
    m_announcing = true;
    // Those added meanwhile opened after this batch was taken and read the hub themselves.
    const std::size_t count = m_subscribers.size();
    for (std::size_t i = 0; i < count; ++i) {
        if (Subscriber* subscriber = m_subscribers[i])
            subscriber->onAnnouncements(batch);
    }
    m_announcing = false;
    if (m_holes > 0)
        compact();
}

void PushFanout::compact()
{
    std::size_t kept = 0;
    for (Subscriber* subscriber : m_subscribers) {
        if (!subscriber)
            continue;
        subscriber->m_slot = kept;
        m_subscribers[kept++] = subscriber;
    }
    m_subscribers.resize(kept);
    m_holes = 0;
}

}  // namespace kserver
