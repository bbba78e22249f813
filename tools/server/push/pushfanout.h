// The push streams of one event loop. The hub's wake-up is posted to every loop, whose
// fan-out then takes the new announcements from the hub once (one lock for all of its
// streams) and hands that batch to each stream, which sends the shared event text of
// the ones it wants. Loop thread only.
#pragma once

#include "push/pushhub.h"

#include <chrono>
#include <cstddef>
#include <vector>

namespace kserver {

class PushFanout
{
public:
    // The announcements of one wake-up, in history order (consecutive `seq`), and when
    // the loop took them.
    struct Batch
    {
        const std::vector<PushHub::Announced>& entries;
        std::chrono::steady_clock::time_point at;
    };

    class Subscriber
    {
    public:
        virtual void onAnnouncements(const Batch& batch) = 0;

    protected:
        ~Subscriber() = default;

    private:
        friend class PushFanout;
        std::size_t m_slot = 0;
    };

    // A subscriber added while the fan-out runs gets the next batch.
    void add(Subscriber* subscriber);
    // Safe while the fan-out runs (a stream whose write fails leaves then).
    void remove(Subscriber* subscriber);
    // Takes what `hub` announced since the last call and tells every subscriber.
    void announce(const PushHub& hub);
    std::size_t size() const { return m_subscribers.size() - m_holes; }

private:
    void compact();

    std::vector<Subscriber*> m_subscribers;  // nullptr: left during a fan-out
    std::vector<PushHub::Announced> m_batch;
    qint64 m_cursor = 0;
    std::size_t m_holes = 0;
    bool m_announcing = false;
};

}  // namespace kserver
