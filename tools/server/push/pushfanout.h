// The push streams of one event loop. The hub's wake-up is posted to every loop, whose
// fan-out then lets each of its streams take the new announcements. Loop thread only.
#pragma once

#include <cstddef>
#include <unordered_set>

namespace kserver {

class PushFanout
{
public:
    class Subscriber
    {
    public:
        virtual void onAnnouncement() = 0;

    protected:
        ~Subscriber() = default;
    };

    void add(Subscriber* subscriber) { m_subscribers.insert(subscriber); }
    void remove(Subscriber* subscriber) { m_subscribers.erase(subscriber); }
    void announce();
    std::size_t size() const { return m_subscribers.size(); }

private:
    std::unordered_set<Subscriber*> m_subscribers;
};

}  // namespace kserver
