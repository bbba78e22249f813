// The admin endpoint, on its own loopback-only server and off unless --admin-port is
// given: publish a version, arm and clear faults, change the rate limits, read the
// state (API in README.md). Handlers run on the admin server's event loop.
#pragma once

#include <QtGlobal>

#include <functional>

namespace kserver {

class HttpRoutes;
struct HttpRequest;
struct HttpResponse;

class DataStore;
class FaultInjector;
class PushHub;
class RateLimiter;
class PayloadCache;
class RequestLog;
class HttpMetrics;

class AdminFront
{
public:
    AdminFront(DataStore& store, FaultInjector& faults, PushHub& hub, RateLimiter& limiter,
               PayloadCache& cache, RequestLog& log);
    void install(HttpRoutes& routes);
    // Announced publishes are counted there (optional; set before serving).
    void setMetrics(HttpMetrics* metrics) { m_metrics = metrics; }
    // Request log line of one admin request.
    void logged(const HttpRequest& req, const HttpResponse& res, double ms);
    // The number of open push streams, shown by /admin/status; set before serving.
    void setStreamCounter(std::function<int()> counter) { m_streamCounter = std::move(counter); }
    // Told of every version published here (the audit log); set before serving.
    using PublishedHook = std::function<void(const HttpRequest&, qint64 project, qint64 version)>;
    void setPublishedHook(PublishedHook hook) { m_published = std::move(hook); }

private:
    DataStore& m_store;
    FaultInjector& m_faults;
    PushHub& m_hub;
    RateLimiter& m_limiter;
    PayloadCache& m_cache;
    RequestLog& m_log;
    std::function<int()> m_streamCounter;
    PublishedHook m_published;
    HttpMetrics* m_metrics = nullptr;
};

}  // namespace kserver
