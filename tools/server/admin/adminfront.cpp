/*
 * Registers the server's HTTP routes under /admin, for publishing a configuration, arming faults,
 * changing the rate limit and reading the status. Each handler checks its input first and answers
 * 400 on bad input before it changes anything, then works on the shared store, injector, hub,
 * limiter or cache and replies with JSON whose "code" is 0. A publish takes the longest path: the
 * store accepts the body, the optional callback hears of the new version, and then the push hub is
 * told. The front only borrows these objects, so they must outlive it, and it must outlive the
 * routes, whose handlers hold its pointer.
 */
#include "admin/adminfront.h"

#include "admin/faultinjector.h"
#include "api/jsonreply.h"
#include "data/datastore.h"
#include "data/payloadcache.h"
#include "http/ratelimiter.h"
#include "http/requestlog.h"
#include "push/pushhub.h"

#include "http/httpmetrics.h"
#include "http/httprequest.h"
#include "http/httpresponse.h"
#include "http/httproutes.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace kserver {

namespace {

// Reads the body as a JSON object. An empty body, broken JSON and an array all fail the same test.
// On false the 400 reply is already written and `out` is untouched, so the caller just returns.
bool jsonBody(const HttpRequest& req, HttpResponse& res, QJsonObject& out)
{
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(req.body));
    if (!doc.isObject()) {
        sendError(res, 400, QStringLiteral("body must be a JSON object"));
        return false;
    }
    out = doc.object();
    return true;
}

}  // namespace

AdminFront::AdminFront(DataStore& store, FaultInjector& faults, PushHub& hub, RateLimiter& limiter,
                       PayloadCache& cache, RequestLog& log)
    : m_store(store), m_faults(faults), m_hub(hub), m_limiter(limiter), m_cache(cache), m_log(log)
{
}

void AdminFront::logged(const HttpRequest& req, const HttpResponse& res, double ms)
{
    // The prefix sets these requests apart from others in the same log: a publish appears as
    // "ADMIN POST". The size is that of the response body, without headers.
    m_log.request(QString::fromStdString(req.remote_addr),
                  QStringLiteral("ADMIN ") + QString::fromStdString(req.method),
                  QString::fromStdString(req.path), res.status,
                  static_cast<qint64>(res.body.size()), ms);
}

void AdminFront::install(HttpRoutes& server)
{
    server.Post("/admin/publish", [this](const HttpRequest& req, HttpResponse& res) {
        qint64 projectId = 0;
        // Parsing alone is not enough: 0 or a negative number may convert and is still refused by
        // the second test.
        if (!DataStore::parseProjectId(QString::fromStdString(req.get_param_value("project")),
                                       projectId) ||
            projectId <= 0)
            return sendError(res, 400,
                             QStringLiteral("?project=ID is required (a positive integer)"));
        DataStore::Publish publish;
        const QString allowEmpty = QString::fromStdString(req.get_param_value("allow_empty"));
        // Only the exact texts "1" and "true" switch this on; anything else, "TRUE" included,
        // counts as off.
        publish.allowEmpty =
            allowEmpty == QLatin1String("1") || allowEmpty == QLatin1String("true");
        QString error;
        // `publish` works both ways: it carries allowEmpty in and brings the version and the
        // warnings back. A refusal ends the request here, so nothing is announced or counted.
        if (!m_store.publish(projectId, QByteArray::fromStdString(req.body), publish, error))
            return sendError(res, 400, error);
        // Warnings do not stop a publish. They go to the log and also into the reply, so the
        // caller sees them too.
        for (const QString& warning : publish.warnings)
            m_log.note(QStringLiteral("publish of project %1 version %2: warning: %3")
                           .arg(projectId)
                           .arg(publish.version)
                           .arg(warning));
        // The callback is optional and runs before the hub is told, so whatever it does is done
        // before the version is announced.
        if (m_published)
            m_published(req, projectId, publish.version);
        // The metric counts only a positive result, while the reply's "announced" is true for any
        // nonzero one.
        const qint64 announced = m_hub.noteVersion(projectId, publish.version);
        if (announced > 0 && m_metrics)
            m_metrics->notePublish();
        sendJson(res, 200,
                 QJsonObject{
                     {QStringLiteral("code"), 0},
                     {QStringLiteral("ver"), static_cast<double>(publish.version)},
                     {QStringLiteral("announced"), announced != 0},
                     {QStringLiteral("warnings"), QJsonArray::fromStringList(publish.warnings)}});
    });
    server.Post("/admin/faults", [this](const HttpRequest& req, HttpResponse& res) {
        QJsonObject body;
        if (!jsonBody(req, res, body))
            return;
        QString endpoint, error;
        Fault fault;
        // The fault is armed only after the whole description was accepted, so a bad request
        // leaves the faults already armed as they were.
        if (!FaultInjector::fromJson(body, endpoint, fault, error))
            return sendError(res, 400, error);
        m_faults.arm(endpoint, fault);
        sendJson(res, 200, QJsonObject{{QStringLiteral("code"), 0}});
    });
    server.Get("/admin/faults", [this](const HttpRequest&, HttpResponse& res) {
        sendJson(res, 200,
                 QJsonObject{{QStringLiteral("code"), 0},
                             {QStringLiteral("faults"), m_faults.toJson()}});
    });
    server.Delete("/admin/faults", [this](const HttpRequest&, HttpResponse& res) {
        m_faults.clear();
        sendJson(res, 200, QJsonObject{{QStringLiteral("code"), 0}});
    });
    server.Post("/admin/ratelimit", [this](const HttpRequest& req, HttpResponse& res) {
        QJsonObject body;
        if (!jsonBody(req, res, body))
            return;
        // A field that is absent or not a number keeps its current value: {"per_sec":5} changes
        // the refill rate and leaves the capacity alone.
        const double capacity =
            body.value(QStringLiteral("capacity")).toDouble(m_limiter.capacity());
        const double perSec =
            body.value(QStringLiteral("per_sec")).toDouble(m_limiter.refillPerSecond());
        // Both values are tested before either is applied, so a good capacity sent with a bad
        // per_sec changes nothing.
        if (!(capacity >= 1 && capacity <= 1e9) || !(perSec >= 0.001 && perSec <= 1e9))
            return sendError(res, 400, QStringLiteral("capacity 1..1e9, per_sec 0.001..1e9"));
        m_limiter.reconfigure(capacity, perSec);
        sendJson(res, 200, QJsonObject{{QStringLiteral("code"), 0}});
    });
    server.Get("/admin/status", [this](const HttpRequest&, HttpResponse& res) {
        QJsonObject projects;
        // JSON object keys are text, so the id becomes a string: project 60 at version 7 appears
        // as "60": 7.
        for (qint64 id : m_store.projects())
            projects.insert(QString::number(id), static_cast<double>(m_store.latestVersion(id)));
        // The counter is optional; without one the status reports 0 streams.
        const int streams = m_streamCounter ? m_streamCounter() : 0;
        sendJson(res, 200,
                 QJsonObject{{QStringLiteral("code"), 0},
                             {QStringLiteral("projects"), projects},
                             {QStringLiteral("cached_payloads"), m_cache.size()},
                             {QStringLiteral("cached_bytes"), static_cast<double>(m_cache.bytes())},
                             {QStringLiteral("capacity"), m_limiter.capacity()},
                             {QStringLiteral("per_sec"), m_limiter.refillPerSecond()},
                             {QStringLiteral("push_streams"), streams}});
    });
}

}  // namespace kserver
