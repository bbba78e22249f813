// The public HTTP side: probe, ids, downloads and the push stream on one
// httplib::Server, with skv and header checks, rate limiting, fault injection, the
// Trace-Id header and the request log. Handlers run on the server's worker threads;
// every part they use is thread-safe.
#pragma once

#include <QString>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace kserver {

struct ServerConfig;
class DataStore;
class RateLimiter;
class FaultInjector;
class PushHub;
class PayloadCache;
class RequestLog;
class StatementSigner;
struct Fault;
struct Payload;

class HttpFront
{
public:
    HttpFront(const ServerConfig& config, DataStore& store, RateLimiter& limiter,
              FaultInjector& faults, PushHub& hub, PayloadCache& cache, RequestLog& log);

    void install(httplib::Server& server);
    // Base of the download URLs, e.g. http://127.0.0.1:8080 (no trailing slash).
    void setBaseUrl(const QString& baseUrl);
    // With a signer holding keys, probe and ids answers carry signed statements.
    void setSigner(const StatementSigner* signer) { m_signer = signer; }

    static QString fullPath(qint64 projectId, qint64 version);
    static QString diffPath(qint64 projectId, qint64 from, qint64 to);

private:
    void dispatch(const httplib::Request& req, httplib::Response& res);
    void probe(qint64 projectId, const httplib::Request& req, httplib::Response& res,
               const Fault& fault);
    void ids(qint64 projectId, const httplib::Request& req, httplib::Response& res,
             const Fault& fault);
    void download(qint64 projectId, qint64 from, qint64 to, const httplib::Request& req,
                  httplib::Response& res, const Fault& fault);
    void push(const httplib::Request& req, httplib::Response& res);
    bool checkClient(const httplib::Request& req, httplib::Response& res) const;
    bool checkProject(qint64 projectId, httplib::Response& res) const;
    bool payloadFor(qint64 projectId, qint64 from, qint64 to, Payload& out);

    const ServerConfig& m_config;
    DataStore& m_store;
    RateLimiter& m_limiter;
    FaultInjector& m_faults;
    PushHub& m_hub;
    PayloadCache& m_cache;
    RequestLog& m_log;
    QString m_baseUrl;
    const StatementSigner* m_signer = nullptr;
};

}  // namespace kserver
