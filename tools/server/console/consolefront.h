// The operator console on the admin listener: its pages (served from the binary), the
// login that turns a token into a session, the access check in front of every admin
// route, and the JSON endpoints the pages call (projects, versions, items, differences,
// validation, rollback, push, traffic, audit; README.md lists them). Handlers run on the
// admin server's event loop.
#pragma once

#include <QJsonObject>
#include <QString>

#include <functional>
#include <string>

namespace kserver {

class AdminAccess;
class AuditLog;
class DataStore;
class HttpMetrics;
class HttpRoutes;
class PushHub;
class SourceConfig;
class StreamCensus;
class TrafficWindow;
struct HttpRequest;
struct HttpResponse;
struct ServerConfig;

class ConsoleFront
{
public:
    // The header the access check puts on an admitted request for the handlers: the
    // operator's name (a client's own header of that name is removed first).
    static constexpr const char* kOperatorHeader = "x-kpellix-operator";

    ConsoleFront(const ServerConfig& config, DataStore& store, PushHub& hub, AdminAccess& access,
                 AuditLog& audit, TrafficWindow& traffic, StreamCensus& streams);
    void install(HttpRoutes& routes);
    void setMetrics(HttpMetrics* metrics) { m_metrics = metrics; }
    void setStreamCounter(std::function<int()> counter) { m_streamCounter = std::move(counter); }

    // Every admin request: security headers, the console's public parts (pages, styles,
    // script, login), then the access check and `routes`.
    void handle(const HttpRequest& req, HttpResponse& res, const HttpRoutes& routes);
    // Audit line of a publish made through /admin/publish.
    void notePublished(const HttpRequest& req, qint64 projectId, qint64 version);

    // Items added, removed and changed from `from` to `to` (the console's difference view).
    static QJsonObject itemChanges(const SourceConfig& from, const SourceConfig& to);
    static QJsonObject itemJson(const QString& section, const QString& id,
                                const SourceConfig& config);
    // A source file's error text taken apart: "error", and "path", "line", "column" when
    // the text names them.
    static QJsonObject errorJson(const QString& error);

private:
    bool servePublic(const HttpRequest& req, HttpResponse& res);
    void loginPage(HttpResponse& res, int status, bool failed);
    void audit(const HttpRequest& req, QJsonObject entry);
    QJsonObject differenceJson(qint64 projectId, const SourceConfig& from,
                               const SourceConfig& to) const;
    qint64 encodedSize(const QJsonObject& document) const;

    void projects(const HttpRequest& req, HttpResponse& res);
    void versions(const HttpRequest& req, HttpResponse& res);
    void version(const HttpRequest& req, HttpResponse& res);
    void difference(const HttpRequest& req, HttpResponse& res);
    void validate(const HttpRequest& req, HttpResponse& res);
    void rollback(const HttpRequest& req, HttpResponse& res);
    void push(const HttpRequest& req, HttpResponse& res);
    void traffic(const HttpRequest& req, HttpResponse& res);
    void auditLines(const HttpRequest& req, HttpResponse& res);

    const ServerConfig& m_config;
    DataStore& m_store;
    PushHub& m_hub;
    AdminAccess& m_access;
    AuditLog& m_audit;
    TrafficWindow& m_traffic;
    StreamCensus& m_streams;
    HttpMetrics* m_metrics = nullptr;
    std::function<int()> m_streamCounter;
};

}  // namespace kserver
