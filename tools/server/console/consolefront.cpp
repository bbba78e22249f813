/*
 * Serves a browser console for operators: login pages and built-in assets, and a JSON API over the
 * stored configuration versions. handle() is the way in: servePublic() answers the console paths,
 * and other requests must pass m_access.admit() before they are dispatched to the handlers that
 * install() registered. The operator's name reaches those handlers in a header that handle() sets
 * itself, and audit() reads it back from there. Handlers check their parameters first and return
 * as soon as an error reply is set. Rollback and push write their audit line after the action
 * succeeded.
 */
#include "console/consolefront.h"

#include "console/adminaccess.h"
#include "console/auditlog.h"
#include "console/streamcensus.h"
#include "console/trafficwindow.h"
#include "consoleassets.h"

#include "api/jsonreply.h"
#include "data/datastore.h"
#include "data/diffgenerator.h"
#include "data/documentgenerator.h"
#include "data/payloadcodec.h"
#include "data/sourceconfig.h"
#include "http/httpmetrics.h"
#include "http/httprequest.h"
#include "http/httpresponse.h"
#include "http/httproutes.h"
#include "push/pushhub.h"
#include "serverconfig.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>

namespace kserver {

namespace {

// Scripts and styles come from this listener only; nothing inline, no frames, forms post
// back here only.
constexpr const char* kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'";

// Matches the whole name against the built-in table, so no request path is ever turned into a file
// path here. Callers must expect nullptr for an unknown name.
const ConsoleAsset* assetFor(const std::string& name)
{
    for (const ConsoleAsset& asset : kConsoleAssets) {
        if (name == asset.name)
            return &asset;
    }
    return nullptr;
}

void sendAsset(HttpResponse& res, int status, const ConsoleAsset& asset)
{
    res.status = status;
    res.set_content(reinterpret_cast<const char*>(asset.data), asset.size, asset.type);
}

// Meaningful only for the request copy handle() makes, which carries the name from the grant.
QString operatorOf(const HttpRequest& req)
{
    return QString::fromStdString(req.get_header_value(ConsoleFront::kOperatorHeader));
}

// On false the 400 reply is already in `res` and the caller just returns; on true `projectId` is
// above zero.
bool projectParam(const HttpRequest& req, HttpResponse& res, qint64& projectId)
{
    if (!DataStore::parseProjectId(QString::fromStdString(req.get_param_value("project")),
                                   projectId) ||
        projectId <= 0) {
        sendError(res, 400, QStringLiteral("?project=ID is required (a positive integer)"));
        return false;
    }
    return true;
}

bool versionParam(const HttpRequest& req, HttpResponse& res, const char* name, qint64& version)
{
    bool ok = false;
    // toLongLong() clears `ok` for empty text, trailing characters and overflow, so "", "12x" and
    // a 30-digit number all get the 400 below.
    version = QString::fromStdString(req.get_param_value(name)).toLongLong(&ok);
    if (!ok || version <= 0) {
        sendError(res, 400,
                  QStringLiteral("%1=N is required (a positive integer)").arg(QLatin1String(name)));
        return false;
    }
    return true;
}

// Zero or less stands for an unknown time and gives an empty text instead of a date in 1970.
QString timeText(qint64 ms)
{
    return ms > 0 ? QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs)
                  : QString();
}

// Any name but "modules" selects the module groups, so pass only names from sections(). The result
// refers into `config`, which must outlive it.
const QMap<QString, SourceItem>& section(const SourceConfig& config, const QString& name)
{
    return name == QLatin1String("modules") ? config.modules : config.moduleGroups;
}

// A missing key and an empty rule become JSON null, which lets the console tell an item without a
// key from one whose key is empty.
QJsonObject itemFields(const SourceItem& item)
{
    return QJsonObject{
        {QStringLiteral("key"), item.hasKey ? QJsonValue(item.key) : QJsonValue()},
        {QStringLiteral("value"), item.value},
        {QStringLiteral("attrs"), item.attrs},
        {QStringLiteral("targets"), item.rule.isEmpty() ? QJsonValue() : QJsonValue(item.rule)}};
}

// Keys are compared only when both items have one; what is left in `key` while hasKey is false
// does not make an item count as changed.
bool sameItem(const SourceItem& a, const SourceItem& b)
{
    return a.attrs == b.attrs && a.value == b.value && a.hasKey == b.hasKey &&
           (!a.hasKey || a.key == b.key) && a.rule == b.rule;
}

int itemCount(const SourceConfig& config)
{
    return config.modules.size() + config.moduleGroups.size();
}

// The order of this list is the order of the groups in replies: modules come before module groups
// in version() and itemChanges().
const QStringList& sections()
{
    static const QStringList names{QStringLiteral("modules"), QStringLiteral("module_groups")};
    return names;
}

}  // namespace

ConsoleFront::ConsoleFront(const ServerConfig& config, DataStore& store, PushHub& hub,
                           AdminAccess& access, AuditLog& audit, TrafficWindow& traffic,
                           StreamCensus& streams)
    : m_config(config),
      m_store(store),
      m_hub(hub),
      m_access(access),
      m_audit(audit),
      m_traffic(traffic),
      m_streams(streams)
{
}

void ConsoleFront::loginPage(HttpResponse& res, int status, bool failed)
{
    // The failure text is a page of its own, so nothing from the request is written into HTML. If
    // the table lacks the page, `res` stays as it was.
    const ConsoleAsset* page = assetFor(failed ? "login-failed.html" : "login.html");
    if (page)
        sendAsset(res, status, *page);
}

// True means `res` holds the final answer, be it a page, a redirect or an error. False is returned
// only for paths outside "/console/" and leaves `res` untouched, so that handle() can go on to
// admission.
bool ConsoleFront::servePublic(const HttpRequest& req, HttpResponse& res)
{
    const std::string& path = req.path;
    const bool get = req.method == "GET" || req.method == "HEAD";
    if (get && (path == "/" || path == "/console")) {
        // 303 makes the browser fetch the new address with GET, whatever the method of this
        // request was; login and logout below rely on that after their POST.
        res.status = 303;
        res.set_header("Location", "/console/");
        return true;
    }
    static const std::string prefix = "/console/";
    if (path.compare(0, prefix.size(), prefix) != 0)
        return false;
    // "/console/app.js" leaves "app.js", and "/console/" itself leaves an empty name, which is the
    // application page.
    const std::string name = path.substr(prefix.size());
    if (get && name.empty()) {
        AdminAccess::Grant grant;
        // Takes the refusal admit() would write, so that `res` stays clear for the login page,
        // sent with 401 instead of an error body.
        HttpResponse probe;
        if (m_access.admit(req, probe, grant)) {
            if (const ConsoleAsset* app = assetFor("index.html"))
                sendAsset(res, 200, *app);
        } else {
            loginPage(res, 401, false);
        }
        return true;
    }
    if (name == "login" && req.method == "POST") {
        std::string token;
        HttpRequest form;
        // The form body has the syntax of a query string, so it is put behind "/?" and parsed like
        // a request target: the body "token=abc" becomes "/?token=abc".
        form.target = "/?" + req.body;
        form.splitTarget();
        token = form.get_param_value("token");
        QString operatorName;
        bool forbidden = false;
        // login() puts the session cookie on `res`, so the redirect must be built on that same
        // object. A foreign origin gets 403, a wrong token the login page again with 401.
        if (m_access.login(req, token, res, operatorName, forbidden)) {
            res.status = 303;
            res.set_header("Location", "/console/");
        } else if (forbidden) {
            sendError(res, 403, QStringLiteral("cross-origin request refused"));
        } else {
            loginPage(res, 401, true);
        }
        return true;
    }
    if (name == "logout" && req.method == "POST") {
        AdminAccess::Grant grant;
        // Logging out needs an admitted request like any other change. On refusal admit() has
        // already filled `res`, and true only says that it is answered.
        if (!m_access.admit(req, res, grant))
            return true;
        m_access.logout(req, res);
        res.status = 303;
        res.set_header("Location", "/console/");
        return true;
    }
    // Assets with a dot in their name are served without a session. "index.html" is left out
    // because it is given only to admitted requests, at "/console/". Names starting with "login"
    // are left out as well, since loginPage() sends those pages; a new asset called "login.css"
    // would therefore end in the 404 below.
    if (get && name.find('.') != std::string::npos && name != "index.html" &&
        name.compare(0, 5, "login") != 0) {
        if (const ConsoleAsset* asset = assetFor(name)) {
            sendAsset(res, 200, *asset);
            return true;
        }
    }
    // Everything else under "/console/" ends here, also a known name with the wrong method, such
    // as GET for "login"; none of it reaches the admin routes.
    sendError(res, 404, QStringLiteral("not found"));
    return true;
}

void ConsoleFront::handle(const HttpRequest& req, HttpResponse& res, const HttpRoutes& routes)
{
    // There is no early return in this method: each outcome must run on to the headers at the end.
    if (!servePublic(req, res)) {
        AdminAccess::Grant grant;
        if (m_access.admit(req, res, grant)) {
            HttpRequest admitted = req;
            auto& headers = admitted.headers;
            // A header of this name sent by the client is dropped before the grant's is added, so
            // the handlers see one value and it comes from admission. Without this step a client
            // could choose the name written to the audit log.
            headers.erase(std::remove_if(headers.begin(), headers.end(),
                                         [](const auto& h) { return h.first == kOperatorHeader; }),
                          headers.end());
            headers.emplace_back(kOperatorHeader, grant.operatorName.toStdString());
            // The copy must be dispatched, not `req`, which lacks the operator's name.
            if (!routes.dispatch(admitted, res))
                sendError(res, 404, QStringLiteral("not found"));
            // The registered route only sets status 200; the body is made here because handlers do
            // not get the grant. `csrf` is null for a token request, which has no session, and
            // otherwise holds the value the console must send back with its changes.
            if (req.path == "/admin/session" && res.status == 200) {
                sendJson(res, 200,
                         QJsonObject{
                             {QStringLiteral("code"), 0},
                             {QStringLiteral("operator"), grant.operatorName},
                             {QStringLiteral("csrf"),
                              grant.csrf.isEmpty() ? QJsonValue()
                                                   : QJsonValue(QString::fromLatin1(grant.csrf))}});
            }
        }
    }
    // Set after all branches, so pages, redirects, refusals and JSON replies carry these headers
    // alike.
    res.set_header("Content-Security-Policy", kPolicy);
    res.set_header("X-Content-Type-Options", "nosniff");
    // Says the same as frame-ancestors 'none' in the policy, for browsers that do not know that
    // directive.
    res.set_header("X-Frame-Options", "DENY");
    // Requests to the console itself keep their Referer, which the origin check falls back on when
    // Origin is missing; "no-referrer" would take that away.
    res.set_header("Referrer-Policy", "same-origin");
    // Replies hold session data such as the anti-forgery token, so neither the browser nor a proxy
    // may keep them.
    res.set_header("Cache-Control", "no-store");
}

// The handlers capture `this`, so this object must outlive `routes`. None of them checks
// credentials; they count on handle() having admitted the request before dispatch.
void ConsoleFront::install(HttpRoutes& routes)
{
    // Filled in by handle(), which knows the grant.
    routes.Get("/admin/session", [](const HttpRequest&, HttpResponse& res) { res.status = 200; });
    routes.Get("/admin/projects",
               [this](const HttpRequest& q, HttpResponse& r) { projects(q, r); });
    routes.Get("/admin/versions",
               [this](const HttpRequest& q, HttpResponse& r) { versions(q, r); });
    routes.Get("/admin/version", [this](const HttpRequest& q, HttpResponse& r) { version(q, r); });
    routes.Get("/admin/diff", [this](const HttpRequest& q, HttpResponse& r) { difference(q, r); });
    // A POST because the document travels in the body; nothing is stored by it.
    routes.Post("/admin/validate",
                [this](const HttpRequest& q, HttpResponse& r) { validate(q, r); });
    routes.Post("/admin/rollback",
                [this](const HttpRequest& q, HttpResponse& r) { rollback(q, r); });
    routes.Post("/admin/push", [this](const HttpRequest& q, HttpResponse& r) { push(q, r); });
    routes.Get("/admin/traffic", [this](const HttpRequest& q, HttpResponse& r) { traffic(q, r); });
    routes.Get("/admin/audit", [this](const HttpRequest& q, HttpResponse& r) { auditLines(q, r); });
}

void ConsoleFront::audit(const HttpRequest& req, QJsonObject entry)
{
    // insert() replaces an "operator" the entry may already have, so the name is always the one
    // from the request.
    entry.insert(QStringLiteral("operator"), operatorOf(req));
    QString error;
    // The action being logged has already happened, so a failed write is reported on stderr and
    // does not turn the reply into an error.
    if (!m_audit.append(entry, error))
        std::fprintf(stderr, "kpellix-server: audit: %s\n", qPrintable(error));
}

void ConsoleFront::notePublished(const HttpRequest& req, qint64 projectId, qint64 version)
{
    // `req` must be the request whose body was published, since the digest is taken from it.
    // versions() finds this line again by "project" and "ver". Numbers are stored as doubles,
    // which hold integers exactly up to 2^53.
    audit(req, QJsonObject{{QStringLiteral("action"), QStringLiteral("publish")},
                           {QStringLiteral("project"), static_cast<double>(projectId)},
                           {QStringLiteral("ver"), static_cast<double>(version)},
                           {QStringLiteral("sha256"), QString::fromLatin1(VersionRecord::digestOf(
                                                          QByteArray::fromStdString(req.body)))}});
}

QJsonObject ConsoleFront::itemJson(const QString& sectionName, const QString& id,
                                   const SourceConfig& config)
{
    // value() gives a default item for an unknown id, so callers pass ids they found in the same
    // `config`.
    QJsonObject item = itemFields(section(config, sectionName).value(id));
    item.insert(QStringLiteral("section"), sectionName);
    item.insert(QStringLiteral("id"), id);
    return item;
}

// Compares section by section: ids found only in `to` are added, only in `from` removed, and in
// both with different fields changed. An id that moved from modules to module groups thus shows up
// twice, as removed from one and added to the other.
QJsonObject ConsoleFront::itemChanges(const SourceConfig& from, const SourceConfig& to)
{
    QJsonArray added, removed, changed;
    for (const QString& name : sections()) {
        const auto& before = section(from, name);
        const auto& after = section(to, name);
        for (auto it = after.constBegin(); it != after.constEnd(); ++it) {
            const auto old = before.constFind(it.key());
            if (old == before.constEnd())
                added.append(itemJson(name, it.key(), to));
            else if (!sameItem(*old, *it))
                changed.append(QJsonObject{{QStringLiteral("section"), name},
                                           {QStringLiteral("id"), it.key()},
                                           {QStringLiteral("before"), itemFields(*old)},
                                           {QStringLiteral("after"), itemFields(*it)}});
        }
        for (auto it = before.constBegin(); it != before.constEnd(); ++it) {
            if (!after.contains(it.key()))
                removed.append(itemJson(name, it.key(), from));
        }
    }
    QJsonArray i18n;
    // Joins the names of both sides, so a placeholder present in both is handled once.
    QSet<QString> placeholders;
    for (auto it = from.i18n.constBegin(); it != from.i18n.constEnd(); ++it)
        placeholders.insert(it.key());
    for (auto it = to.i18n.constBegin(); it != to.i18n.constEnd(); ++it)
        placeholders.insert(it.key());
    QStringList ordered = placeholders.values();
    // QSet has no fixed order; sorting makes the same comparison give the same reply each time.
    ordered.sort();
    for (const QString& placeholder : ordered) {
        const bool inFrom = from.i18n.contains(placeholder);
        const bool inTo = to.i18n.contains(placeholder);
        if (inFrom && inTo && from.i18n.value(placeholder) == to.i18n.value(placeholder))
            continue;
        // Tells only which placeholder differs and how, not its texts. Whatever gets here differs:
        // missing in `from` is "added", missing in `to` is "removed", and present in both means a
        // changed translation.
        i18n.append(QJsonObject{{QStringLiteral("placeholder"), placeholder},
                                {QStringLiteral("change"), !inFrom ? QStringLiteral("added")
                                                           : !inTo ? QStringLiteral("removed")
                                                                   : QStringLiteral("changed")}});
    }
    return QJsonObject{{QStringLiteral("added"), added},
                       {QStringLiteral("removed"), removed},
                       {QStringLiteral("changed"), changed},
                       {QStringLiteral("i18n"), i18n}};
}

QJsonObject ConsoleFront::errorJson(const QString& error)
{
    QJsonObject out{{QStringLiteral("error"), error}};
    static const QRegularExpression position(QStringLiteral("line (\\d+), column (\\d+)"));
    const QRegularExpressionMatch at = position.match(error);
    if (at.hasMatch()) {
        out.insert(QStringLiteral("line"), at.captured(1).toInt());
        out.insert(QStringLiteral("column"), at.captured(2).toInt());
    }
    // A path starts at '$' and ends before a space or colon: "$.modules.a: bad value" gives
    // "$.modules.a".
    static const QRegularExpression path(QStringLiteral("(\\$[^\\s:]*)"));
    const QRegularExpressionMatch named = path.match(error);
    if (named.hasMatch())
        out.insert(QStringLiteral("path"), named.captured(1));
    return out;
}

// Compresses first and encrypts second, as encrypted bytes hardly compress. If either step fails
// the result is -1, which goes into the reply as it is, so a reader must not take it for a size.
qint64 ConsoleFront::encodedSize(const QJsonObject& document) const
{
    QByteArray compressed, encrypted;
    if (!brotliCompress(QJsonDocument(document).toJson(QJsonDocument::Compact), m_config.brotli,
                        compressed) ||
        !aesCbcEncrypt(compressed, m_config.cipherKey, m_config.cipherIv, encrypted))
        return -1;
    return encrypted.size();
}

QJsonObject ConsoleFront::differenceJson(qint64, const SourceConfig& from,
                                         const SourceConfig& to) const
{
    QJsonObject out = itemChanges(from, to);
    // What a client downloads: the encoded difference against the encoded full document.
    out.insert(QStringLiteral("diff_bytes"),
               static_cast<double>(encodedSize(DiffGenerator::diffDocument(from, to))));
    // The full document is that of `to`, the state a client ends up with either way, so the two
    // sizes are comparable.
    out.insert(QStringLiteral("full_bytes"),
               static_cast<double>(encodedSize(DocumentGenerator::fullDocument(to))));
    return out;
}

void ConsoleFront::projects(const HttpRequest&, HttpResponse& res)
{
    // One snapshot serves the whole list; value() below gives 0 for a project without open
    // streams.
    const QMap<qint64, int> streams = m_streams.perProject();
    QJsonArray list;
    for (qint64 id : m_store.projects()) {
        list.append(
            QJsonObject{{QStringLiteral("id"), static_cast<double>(id)},
                        {QStringLiteral("latest"), static_cast<double>(m_store.latestVersion(id))},
                        {QStringLiteral("versions"), m_store.versions(id).size()},
                        {QStringLiteral("push_streams"), streams.value(id)}});
    }
    sendJson(res, 200,
             QJsonObject{{QStringLiteral("code"), 0}, {QStringLiteral("projects"), list}});
}

void ConsoleFront::versions(const HttpRequest& req, HttpResponse& res)
{
    qint64 projectId = 0;
    if (!projectParam(req, res, projectId))
        return;
    const QList<qint64> all = m_store.versions(projectId);
    // Besides giving the 404, this guarantees that all.last() below has an element.
    if (all.isEmpty())
        return sendError(res, 404,
                         QStringLiteral("project %1 has no published version").arg(projectId));
    // Who made each version, from the audit log (versions published by the command have
    // no operator).
    QHash<qint64, QJsonObject> made;
    // Reads the whole log, because the line for an old version can be anywhere in it.
    const QJsonArray lines = m_audit.newest(std::numeric_limits<int>::max());
    for (const QJsonValue& value : lines) {
        const QJsonObject line = value.toObject();
        const QString action = line.value(QStringLiteral("action")).toString();
        // Push lines also carry a "ver" but only announce a version that existed before, so they
        // must not name its maker.
        if (static_cast<qint64>(line.value(QStringLiteral("project")).toDouble()) != projectId ||
            action == QLatin1String("push"))
            continue;
        const qint64 ver = static_cast<qint64>(line.value(QStringLiteral("ver")).toDouble());
        // The lines come newest first, so the first one seen for a version is the latest and older
        // ones do not replace it.
        if (!made.contains(ver))
            made.insert(ver, line);
    }
    // Relies on the store listing versions in ascending order; the loop below walks backwards to
    // put the newest on top.
    const qint64 latest = all.last();
    QJsonArray list;
    for (int i = all.size() - 1; i >= 0; --i) {
        const qint64 ver = all.at(i);
        const VersionRecord record = m_store.record(projectId, ver);
        // Loaded only to count the items. A version that cannot be loaded is still listed, with 0
        // items.
        const auto config = m_store.load(projectId, ver);
        const QJsonObject by = made.value(ver);
        // The time of adoption stands in when no time of publishing is recorded: publishedMs 0 and
        // adoptedMs 1700000000000 give "2023-11-14T22:13:20.000Z". Without a log line `by` is
        // empty and the operator is an empty text.
        QJsonObject entry{
            {QStringLiteral("ver"), static_cast<double>(ver)},
            {QStringLiteral("published"),
             timeText(record.publishedMs > 0 ? record.publishedMs : record.adoptedMs)},
            {QStringLiteral("sha256"), QString::fromLatin1(record.sha256)},
            {QStringLiteral("bytes"),
             static_cast<double>(QFileInfo(m_store.versionFile(projectId, ver)).size())},
            {QStringLiteral("items"), config ? itemCount(*config) : 0},
            {QStringLiteral("operator"), by.value(QStringLiteral("operator")).toString()},
            {QStringLiteral("latest"), ver == latest}};
        // "from" is the field rollback() writes into its audit line, so the two names must stay in
        // step.
        if (by.value(QStringLiteral("action")).toString() == QLatin1String("rollback"))
            entry.insert(QStringLiteral("rollback_of"), by.value(QStringLiteral("from")));
        list.append(entry);
    }
    sendJson(res, 200,
             QJsonObject{{QStringLiteral("code"), 0},
                         {QStringLiteral("project"), static_cast<double>(projectId)},
                         {QStringLiteral("latest"), static_cast<double>(latest)},
                         {QStringLiteral("versions"), list}});
}

void ConsoleFront::version(const HttpRequest& req, HttpResponse& res)
{
    qint64 projectId = 0, ver = 0;
    if (!projectParam(req, res, projectId) || !versionParam(req, res, "ver", ver))
        return;
    const auto config = m_store.load(projectId, ver);
    if (!config)
        return sendError(res, 404,
                         QStringLiteral("no version %1 of project %2").arg(ver).arg(projectId));
    QJsonArray items;
    for (const QString& name : sections()) {
        const auto& items_ = section(*config, name);
        for (auto it = items_.constBegin(); it != items_.constEnd(); ++it)
            items.append(itemJson(name, it.key(), *config));
    }
    QJsonObject i18n;
    // Two levels, placeholder and then locale: {"title": {"en": "...", "de": "..."}}.
    for (auto it = config->i18n.constBegin(); it != config->i18n.constEnd(); ++it) {
        QJsonObject locales;
        for (auto l = it->constBegin(); l != it->constEnd(); ++l)
            locales.insert(l.key(), l.value());
        i18n.insert(it.key(), locales);
    }
    // The digest is the recorded one, not one computed from the file now.
    const VersionRecord record = m_store.record(projectId, ver);
    sendJson(res, 200,
             QJsonObject{{QStringLiteral("code"), 0},
                         {QStringLiteral("project"), static_cast<double>(projectId)},
                         {QStringLiteral("ver"), static_cast<double>(ver)},
                         {QStringLiteral("sha256"), QString::fromLatin1(record.sha256)},
                         {QStringLiteral("items"), items},
                         {QStringLiteral("i18n"), i18n}});
}

// The versions may be given in either order: from=5 and to=3 shows what going back to 3 would
// change. Equal versions give empty lists.
void ConsoleFront::difference(const HttpRequest& req, HttpResponse& res)
{
    qint64 projectId = 0, from = 0, to = 0;
    if (!projectParam(req, res, projectId) || !versionParam(req, res, "from", from) ||
        !versionParam(req, res, "to", to))
        return;
    const auto a = m_store.load(projectId, from);
    const auto b = m_store.load(projectId, to);
    if (!a || !b)
        return sendError(res, 404, QStringLiteral("no such version of project %1").arg(projectId));
    QJsonObject out = differenceJson(projectId, *a, *b);
    out.insert(QStringLiteral("code"), 0);
    out.insert(QStringLiteral("from"), static_cast<double>(from));
    out.insert(QStringLiteral("to"), static_cast<double>(to));
    sendJson(res, 200, out);
}

// Checks in two stages, first the document by itself and then as the next version of the project.
// A rejected document still gets status 200 with "valid": false, as the check itself worked; 400
// is kept for a bad project parameter.
void ConsoleFront::validate(const HttpRequest& req, HttpResponse& res)
{
    qint64 projectId = 0;
    if (!projectParam(req, res, projectId))
        return;
    const QByteArray source = QByteArray::fromStdString(req.body);
    SourceConfig parsed;
    QString error;
    QJsonObject out{{QStringLiteral("code"), 0}};
    if (!SourceConfig::parse(source, parsed, error)) {
        out.insert(QStringLiteral("valid"), false);
        const QJsonObject details = errorJson(error);
        // Puts "error" and, where found, "line", "column" and "path" at the top level of the
        // reply.
        for (auto it = details.constBegin(); it != details.constEnd(); ++it)
            out.insert(it.key(), it.value());
        return sendJson(res, 200, out);
    }
    const QString allowEmpty = QString::fromStdString(req.get_param_value("allow_empty"));
    QStringList warnings;
    // Only "1" and "true" allow an empty document; other values, such as "yes", count as no.
    if (!m_store.checkNext(projectId, parsed,
                           allowEmpty == QLatin1String("1") || allowEmpty == QLatin1String("true"),
                           warnings, error)) {
        out.insert(QStringLiteral("valid"), false);
        out.insert(QStringLiteral("error"), error);
        return sendJson(res, 200, out);
    }
    out.insert(QStringLiteral("valid"), true);
    out.insert(QStringLiteral("warnings"), QJsonArray::fromStringList(warnings));
    out.insert(QStringLiteral("items"), itemCount(parsed));
    const qint64 latest = m_store.latestVersion(projectId);
    out.insert(QStringLiteral("latest"), static_cast<double>(latest));
    // A project without versions has nothing to compare with. If the current version cannot be
    // loaded, "diff" is left out too and the document remains valid.
    if (latest > 0) {
        if (const auto current = m_store.load(projectId, latest))
            out.insert(QStringLiteral("diff"), differenceJson(projectId, *current, parsed));
    }
    sendJson(res, 200, out);
}

// Goes back by publishing the old content as a new version, so later versions stay in place. If
// version 3 is chosen and the store assigns 6, the reply has "ver" 6 and "from" 3.
void ConsoleFront::rollback(const HttpRequest& req, HttpResponse& res)
{
    qint64 projectId = 0, ver = 0;
    if (!projectParam(req, res, projectId) || !versionParam(req, res, "ver", ver))
        return;
    if (!m_store.hasVersion(projectId, ver))
        return sendError(res, 404,
                         QStringLiteral("no version %1 of project %2").arg(ver).arg(projectId));
    QFile file(m_store.versionFile(projectId, ver));
    const VersionRecord record = m_store.record(projectId, ver);
    if (!file.open(QIODevice::ReadOnly))
        return sendError(res, 500, QStringLiteral("cannot read version %1").arg(ver));
    // Read once: the bytes checked against the digest are the very bytes published, even if the
    // file changes meanwhile.
    const QByteArray source = file.readAll();
    // The content published again is the one its digest was recorded for, never a file
    // changed since.
    if (VersionRecord::digestOf(source) != record.sha256)
        return sendError(
            res, 409, QStringLiteral("version %1 changed on disk since it was published").arg(ver));
    // Carries values both ways: allowEmpty goes in, the new version number and the warnings come
    // out.
    DataStore::Publish publish;
    publish.allowEmpty = true;  // the old version was published once already
    QString error;
    // On failure the method ends here, so nothing is announced or logged for a version that was
    // not made.
    if (!m_store.publish(projectId, source, publish, error))
        return sendError(res, 400, error);
    // Comes after publish(), which supplies the version number. Only a positive result is counted
    // in the metrics, while any result but 0 is reported as "announced" in the reply.
    const qint64 announced = m_hub.noteVersion(projectId, publish.version);
    if (announced > 0 && m_metrics)
        m_metrics->notePublish();
    audit(req, QJsonObject{{QStringLiteral("action"), QStringLiteral("rollback")},
                           {QStringLiteral("project"), static_cast<double>(projectId)},
                           {QStringLiteral("ver"), static_cast<double>(publish.version)},
                           {QStringLiteral("from"), static_cast<double>(ver)},
                           {QStringLiteral("sha256"), QString::fromLatin1(record.sha256)}});
    sendJson(
        res, 200,
        QJsonObject{{QStringLiteral("code"), 0},
                    {QStringLiteral("ver"), static_cast<double>(publish.version)},
                    {QStringLiteral("from"), static_cast<double>(ver)},
                    {QStringLiteral("announced"), announced != 0},
                    {QStringLiteral("warnings"), QJsonArray::fromStringList(publish.warnings)}});
}

// Announces the latest version again without making a new one.
void ConsoleFront::push(const HttpRequest& req, HttpResponse& res)
{
    qint64 projectId = 0;
    if (!projectParam(req, res, projectId))
        return;
    // Read once, so the announcement, the audit line and the reply all name the same version even
    // if another is published meanwhile.
    const qint64 latest = m_store.latestVersion(projectId);
    if (latest <= 0)
        return sendError(res, 404,
                         QStringLiteral("project %1 has no published version").arg(projectId));
    const qint64 id = m_hub.forceAnnounce(projectId, latest);
    // Checked before the audit call, so a failed announcement leaves no line in the log.
    if (id == 0)
        return sendError(res, 500, QStringLiteral("the announcement could not be written"));
    audit(req, QJsonObject{{QStringLiteral("action"), QStringLiteral("push")},
                           {QStringLiteral("project"), static_cast<double>(projectId)},
                           {QStringLiteral("ver"), static_cast<double>(latest)},
                           {QStringLiteral("message_id"), static_cast<double>(id)},
                           {QStringLiteral("sha256"),
                            QString::fromLatin1(m_store.record(projectId, latest).sha256)}});
    sendJson(res, 200,
             QJsonObject{{QStringLiteral("code"), 0},
                         {QStringLiteral("ver"), static_cast<double>(latest)},
                         {QStringLiteral("message_id"), static_cast<double>(id)}});
}

void ConsoleFront::traffic(const HttpRequest&, HttpResponse& res)
{
    QJsonObject streams;
    const QMap<qint64, int> counts = m_streams.perProject();
    // JSON object keys must be strings, so project 7 with two streams becomes "7": 2.
    for (auto it = counts.constBegin(); it != counts.constEnd(); ++it)
        streams.insert(QString::number(it.key()), it.value());
    // The total comes from its own counter, not from adding up the streams above, and is 0 while
    // no counter is set.
    sendJson(
        res, 200,
        QJsonObject{
            {QStringLiteral("code"), 0},
            {QStringLiteral("window_minutes"), TrafficWindow::kMinutes},
            {QStringLiteral("endpoints"), m_traffic.snapshot(QDateTime::currentMSecsSinceEpoch())},
            {QStringLiteral("push_streams"), streams},
            {QStringLiteral("push_streams_total"), m_streamCounter ? m_streamCounter() : 0}});
}

void ConsoleFront::auditLines(const HttpRequest& req, HttpResponse& res)
{
    bool ok = false;
    int limit = QString::fromStdString(req.get_param_value("limit")).toInt(&ok);
    // A missing, unreadable or non-positive limit becomes 100, and larger ones are capped below:
    // limit=0 gives up to 100 entries, limit=50000 up to 10000.
    if (!ok || limit <= 0)
        limit = 100;
    sendJson(res, 200,
             QJsonObject{{QStringLiteral("code"), 0},
                         {QStringLiteral("entries"), m_audit.newest(qMin(limit, 10000))}});
}

}  // namespace kserver
