#include "pushfanout.h"

#include <vector>

namespace kserver {

void PushFanout::announce()
{
    // A subscriber may leave while it is told (its write fails), so tell a copy.
    const std::vector<Subscriber*> now(m_subscribers.begin(), m_subscribers.end());
    for (Subscriber* subscriber : now) {
        if (m_subscribers.count(subscriber))
            subscriber->onAnnouncement();
    }
}

}  // namespace kserver
