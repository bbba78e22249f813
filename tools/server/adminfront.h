// The admin endpoint, on its own loopback-only server and off unless --admin-port is
// given: publish a version, arm and clear faults, change the rate limits, read the
// state (API in README.md). Handlers run on the admin server's worker threads.
#pragma once

#include <functional>

namespace httplib {
class Server;
}

namespace kserver {

class DataStore;
class FaultInjector;
class PushHub;
class RateLimiter;
class PayloadCache;
class RequestLog;

class AdminFront
{
public:
    AdminFront(DataStore& store, FaultInjector& faults, PushHub& hub, RateLimiter& limiter,
               PayloadCache& cache, RequestLog& log);
    void install(httplib::Server& server);
    // The number of open push streams, shown by /admin/status; set before install().
    void setStreamCounter(std::function<int()> counter) { m_streamCounter = std::move(counter); }

private:
    DataStore& m_store;
    FaultInjector& m_faults;
    PushHub& m_hub;
    RateLimiter& m_limiter;
    PayloadCache& m_cache;
    RequestLog& m_log;
    std::function<int()> m_streamCounter;
};

}  // namespace kserver
