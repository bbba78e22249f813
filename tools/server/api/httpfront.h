// The public endpoints: probe, ids, downloads and the push stream, with skv and header
// checks, rate limiting, fault injection, the Trace-Id header and the request log. The
// decisions are made here on plain requests and answers; the transport (HttpServer)
// calls handle() on its event loops, so every part used here is thread-safe and
// nothing here blocks.
#pragma once

#include "data/idsanswercache.h"

#include <QString>

#include <string>

namespace kserver {

struct HttpRequest;
struct HttpResponse;

struct ServerConfig;
class DataStore;
class RateLimiter;
class FaultInjector;
class PushHub;
class PayloadCache;
class RequestLog;
class HttpMetrics;
class StatementSigner;
struct Fault;
struct Payload;

class HttpFront
{
public:
    HttpFront(const ServerConfig& config, DataStore& store, RateLimiter& limiter,
              FaultInjector& faults, PushHub& hub, PayloadCache& cache, RequestLog& log);

    void handle(const HttpRequest& req, HttpResponse& res);
    // After the answer went out: the request log line.
    void logged(const HttpRequest& req, const HttpResponse& res, double ms);
    // Base of the download URLs, e.g. http://127.0.0.1:8080 (no trailing slash).
    void setBaseUrl(const QString& baseUrl);
    // Answered requests are counted there too (optional; set before serving).
    void setMetrics(HttpMetrics* metrics) { m_metrics = metrics; }
    // The endpoint a path belongs to, as the metrics name it.
    static const char* endpointOf(const std::string& path);
    // With a signer holding keys, probe and ids answers carry signed statements.
    void setSigner(const StatementSigner* signer) { m_signer = signer; }

    static QString fullPath(qint64 projectId, qint64 version);
    static QString diffPath(qint64 projectId, qint64 from, qint64 to);

private:
    void dispatch(const HttpRequest& req, HttpResponse& res);
    void probe(qint64 projectId, const HttpRequest& req, HttpResponse& res, const Fault& fault);
    void ids(qint64 projectId, const HttpRequest& req, HttpResponse& res, const Fault& fault);
    void download(qint64 projectId, qint64 from, qint64 to, const HttpRequest& req,
                  HttpResponse& res, const Fault& fault);
    void push(const HttpRequest& req, HttpResponse& res);
    bool checkClient(const HttpRequest& req, HttpResponse& res) const;
    // `latest`: the project's newest version.
    bool checkProject(qint64 projectId, HttpResponse& res, qint64& latest) const;
    bool payloadFor(qint64 projectId, qint64 from, qint64 to, Payload& out);

    const ServerConfig& m_config;
    DataStore& m_store;
    RateLimiter& m_limiter;
    FaultInjector& m_faults;
    PushHub& m_hub;
    PayloadCache& m_cache;
    RequestLog& m_log;
    QString m_baseUrl;
    QByteArray m_baseUrlJson;  // as it stands inside a JSON string
    HttpMetrics* m_metrics = nullptr;
    IdsAnswerCache m_idsAnswers;
    const StatementSigner* m_signer = nullptr;
};

}  // namespace kserver
