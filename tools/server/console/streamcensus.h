// The open push streams per project, for the console: each accepted subscription is noted
// (as a weak reference; the connection that carries it owns it) and counted while it
// lives. note() on the event loops, perProject() on any thread; thread-safe.
#pragma once

#include <QMap>

#include <memory>
#include <mutex>
#include <vector>

namespace kserver {

struct PushSubscription;

class StreamCensus
{
public:
    void note(const std::shared_ptr<PushSubscription>& stream);
    QMap<qint64, int> perProject();

private:
    void prune();
    std::mutex m_mutex;
    std::vector<std::weak_ptr<PushSubscription>> m_streams;
};

}  // namespace kserver
