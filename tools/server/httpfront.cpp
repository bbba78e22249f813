/*
 * Answers the service's public HTTP requests through hooks that install() puts on an
 * httplib::Server. The pre-routing hook starts the clock, sets the Trace-Id and refuses bad body
 * lengths; dispatch() then matches the path, takes a fault and calls probe, ids, download or push;
 * the logger runs after the answer. A probe hands out the URLs that download later serves. A fault
 * may reshape a finished 200 answer. The start time is kept per thread, so hook and logger must
 * run on the same worker.
 */
#include "httpfront.h"

#include "connectioncloser.h"
#include "connectionworkers.h"
#include "datastore.h"
#include "diffgenerator.h"
#include "documentgenerator.h"
#include "faultinjector.h"
#include "jsonreply.h"
#include "payloadcache.h"
#include "payloadcodec.h"
#include "pushhub.h"
#include "ratelimiter.h"
#include "requestlog.h"
#include "serverconfig.h"
#include "sourceconfig.h"
#include "targeting.h"

#include <httplib.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QUuid>

#include <chrono>
#include <memory>
#include <thread>

namespace kserver {

namespace {

// Ties a start time to its request. The pre-routing hook fills it and the logger compares the
// address; without a match the log gets 0 ms.
struct RequestClock
{
    const httplib::Request* request = nullptr;
    std::chrono::steady_clock::time_point start;
};
thread_local RequestClock t_clock;

// set_header adds a header beside one of the same name, so the old ETag has to go first, or a
// reshaped download would carry two. Callers pass the bare hash; the quotes are added here.
void setEtag(httplib::Response& res, const QByteArray& etag)
{
    res.headers.erase("ETag");
    res.set_header("ETag", ("\"" + etag + "\"").toStdString());
}

QByteArray bodyOf(const httplib::Response& res)
{
    return QByteArray(res.body.data(), static_cast<int>(res.body.size()));
}

void setBody(httplib::Response& res, const QByteArray& body)
{
    res.body.assign(body.constData(), static_cast<size_t>(body.size()));
}

// Faults that reshape a finished answer. Downloads keep an ETag that matches what is
// sent, so the damage shows up where it was meant to: in decryption, decompression or
// parsing. "wrong_etag" is the one meant for the ETag check.
void reshape(httplib::Response& res, const Fault& fault, bool download)
{
    QByteArray body = bodyOf(res);
    switch (fault.mode) {
        case Fault::WrongEtag:
            setEtag(res, md5Hex(body + "wrong"));
            return;
        case Fault::Truncate: {
            const int keep =
                fault.keepBytes < 0 ? body.size() / 2 : qMin(fault.keepBytes, body.size());
            // A negative keepBytes keeps half, so 1001 bytes leave 500. A value above the body
            // size is lowered to that size and changes nothing.
            body.truncate(keep);
            break;
        }
        case Fault::Corrupt: {
            // Rounds the middle down to a 16-byte boundary, the AES block size: for 100 bytes, 50
            // becomes 48 and bytes 48 to 63 are changed. Below 32 bytes the damage starts at 0.
            // The length stays the same.
            const int start = body.size() >= 32 ? (body.size() / 2) & ~15 : 0;
            for (int i = start; i < qMin(body.size(), start + 16); ++i)
                body[i] = static_cast<char>(body[i] ^ 0x5a);
            break;
        }
        case Fault::MalformedJson:
            if (download)
                return;  // built by the download handler, which owns the cipher
            body = QByteArrayLiteral("{\"code\":0,\"data\":{\"ver\":");
            break;
        default:
            return;
    }
    setBody(res, body);
    if (download)
        setEtag(res, md5Hex(body));
}

// True when an If-None-Match value ("a", W/"b", *) names `etag`.
bool etagMatches(const std::string& ifNoneMatch, const QByteArray& etag)
{
    // The header may list several tags: W/"a1", "b2" is split into two tokens, which become a1 and
    // b2 before the comparison. An empty token matches nothing.
    for (QByteArray token : QByteArray::fromStdString(ifNoneMatch).split(',')) {
        token = token.trimmed();
        if (token == "*")
            return true;
        if (token.startsWith("W/"))
            token = token.mid(2);
        if (token.size() >= 2 && token.startsWith('"') && token.endsWith('"'))
            token = token.mid(1, token.size() - 2);
        if (!token.isEmpty() && token == etag)
            return true;
    }
    return false;
}

// The "msg" of one of our JSON error answers, for the request log.
QString reasonOf(const httplib::Response& res)
{
    // Successful answers and large bodies are not parsed, which keeps logging cheap. A body that
    // is not JSON ends as an empty string, since each Qt call in the chain then returns an empty
    // value.
    if (res.status < 400 || res.body.empty() || res.body.size() > 4096)
        return QString();
    return QJsonDocument::fromJson(QByteArray::fromStdString(res.body))
        .object()
        .value(QStringLiteral("msg"))
        .toString();
}

// Compresses first and encrypts second, because encrypted bytes hardly compress. The ETag is the
// hash of the encrypted bytes, the ones that are sent. On failure out is left untouched.
bool encodePayload(const QByteArray& json, const ServerConfig& config, Payload& out)
{
    QByteArray compressed;
    QByteArray encrypted;
    if (!brotliCompress(json, config.brotli, compressed) ||
        !aesCbcEncrypt(compressed, config.cipherKey, config.cipherIv, encrypted))
        return false;
    out.body = encrypted;
    out.etag = md5Hex(encrypted);
    return true;
}

// Goes through all bytes even after a difference, so the time taken does not tell how many leading
// characters were right. A differing length returns early.
bool constantTimeEquals(const QByteArray& a, const QByteArray& b)
{
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (int i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// A number as QJsonDocument writes the double it becomes: integers up to 2^53 are exact
// doubles, which it writes as plain integers; anything larger takes its own path.
void appendJsonNumber(QByteArray& out, qint64 value)
{
    constexpr qint64 kExact = qint64(1) << 53;
    if (value >= -kExact && value <= kExact) {
        out += QByteArray::number(value);
        return;
    }
    // Beyond 2^53 a double may be rounded, 9007199254740993 for example becomes 9007199254740992,
    // so Qt itself formats the value in a one-element array. The mid() call then takes off the two
    // brackets.
    const QByteArray array =
        QJsonDocument(QJsonArray{static_cast<double>(value)}).toJson(QJsonDocument::Compact);
    out += array.mid(1, array.size() - 2);
}

// On failure out is 0, because toLongLong returns that when ok is false; push() relies on it.
// Negative numbers parse, so a caller that needs a positive version checks that itself.
bool parseVersion(const std::string& text, qint64& out)
{
    bool ok = false;
    out = QString::fromStdString(text).toLongLong(&ok);
    return ok;
}

}  // namespace

// Keeps references to everything passed in, so all of it must outlive this object.
HttpFront::HttpFront(const ServerConfig& config, DataStore& store, RateLimiter& limiter,
                     FaultInjector& faults, PushHub& hub, PayloadCache& cache, RequestLog& log)
    : m_config(config),
      m_store(store),
      m_limiter(limiter),
      m_faults(faults),
      m_hub(hub),
      m_cache(cache),
      m_log(log)
{
}

// The paths begin with a slash, so trailing ones are removed from the base. No lock guards the
// string, which probe() reads on worker threads, so it has to be set before requests are served.
void HttpFront::setBaseUrl(const QString& baseUrl)
{
    m_baseUrl = baseUrl;
    while (m_baseUrl.endsWith(QLatin1Char('/')))
        m_baseUrl.chop(1);
}

// Must stay in step with the fullDownload pattern in dispatch(): project 7, version 3 gives
// /download/7/full/3.
QString HttpFront::fullPath(qint64 projectId, qint64 version)
{
    return QStringLiteral("/download/%1/full/%2").arg(projectId).arg(version);
}

QString HttpFront::diffPath(qint64 projectId, qint64 from, qint64 to)
{
    return QStringLiteral("/download/%1/diff/%2/%3").arg(projectId).arg(from).arg(to);
}

// Registers the hooks and the catch-all routes. This object must outlive the server, because the
// logger and the route handler capture its pointer.
void HttpFront::install(httplib::Server& server)
{
    server.set_payload_max_length(static_cast<size_t>(m_config.maxBodyBytes));
    const qint64 maxBody = m_config.maxBodyBytes;
    server.set_pre_routing_handler([maxBody](const httplib::Request& req, httplib::Response& res) {
        ConnectionWorkers::noteHeadComplete();
        t_clock = RequestClock{&req, std::chrono::steady_clock::now()};
        res.set_header("Trace-Id",
                       QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString());
        // The library reads (or skips) a whole announced body before it answers 413, and
        // reads a negative length as a huge one; a length that cannot be right is
        // answered at once, before any of the body is read.
        // The library reads a chunked body whole, whatever its size: a body must announce
        // its length, as every client of this service does.
        if (req.has_header("Transfer-Encoding")) {
            // 411 is the HTTP status for a missing length. The body is still unread here, so the
            // connection cannot be used for another request.
            sendError(res, 411, QStringLiteral("a request body needs a Content-Length"));
            res.set_header("Connection", "close");
            ConnectionWorkers::closeAfterAnswer();
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.has_header("Content-Length")) {
            const QByteArray text =
                QByteArray::fromStdString(req.get_header_value("Content-Length")).trimmed();
            // toLongLong would take a sign, so the first character must be a digit: +5 and -5 are
            // refused here, 12abc by the conversion.
            bool ok = !text.isEmpty() && text.at(0) >= '0' && text.at(0) <= '9';
            const qint64 length = ok ? text.toLongLong(&ok) : -1;
            int status = 0;
            // A length equal to the limit passes and one byte more gets 413. A number too large
            // for 64 bits fails the conversion and gets 400.
            if (!ok || length < 0)
                status = 400;
            else if (length > maxBody)
                status = 413;
            if (status != 0) {
                sendError(res, status,
                          status == 413 ? QStringLiteral("request body too large")
                                        : QStringLiteral("bad Content-Length"));
                // The unread body must not be taken for the next request.
                res.set_header("Connection", "close");
                ConnectionWorkers::closeAfterAnswer();
                return httplib::Server::HandlerResponse::Handled;
            }
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // Answers the library makes itself (oversized body, unreadable request) get the
    // same JSON error form as ours.
    server.set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
            if (!res.has_header("Trace-Id"))
                res.set_header("Trace-Id",
                               QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString());
            // A body here means a handler has written its own error, and a chunked answer has its
            // content still to come, so both are left as they are.
            if (!res.body.empty() || res.is_chunked_content_provider_)
                return httplib::Server::HandlerResponse::Unhandled;
            const QString text = res.status == 413 ? QStringLiteral("request body too large")
                                                   : QStringLiteral("request not understood");
            sendError(res, res.status, text);
            return httplib::Server::HandlerResponse::Handled;
        }));
    server.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
        double ms = 0;
        if (t_clock.request == &req)
            ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                           t_clock.start)
                     .count();
        // An answer sent through a content provider has an empty body, so its announced length is
        // logged instead.
        const qint64 bytes = res.body.empty() ? static_cast<qint64>(res.content_length_)
                                              : static_cast<qint64>(res.body.size());
        m_log.request(QString::fromStdString(req.remote_addr), QString::fromStdString(req.method),
                      QString::fromStdString(req.path), res.status, bytes, ms,
                      QString::fromStdString(res.get_header_value("Trace-Id")), reasonOf(res));
        ConnectionWorkers::noteAnswered();
    });
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        dispatch(req, res);
    };
    // The library keeps separate routes per method, so a catch-all for each of these leaves
    // dispatch() to choose between 404 and 405. HEAD requests come in through the Get route.
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Delete(".*", handler);
    server.Patch(".*", handler);
    server.Options(".*", handler);
}

// False means res already holds the error and the caller must return without touching it. A
// missing skv gets 400 and a wrong one 403; an empty header counts as missing.
bool HttpFront::checkClient(const httplib::Request& req, httplib::Response& res) const
{
    if (!req.has_param("skv")) {
        sendError(res, 400, QStringLiteral("missing skv"));
        return false;
    }
    if (!constantTimeEquals(QByteArray::fromStdString(req.get_param_value("skv")), m_config.skv)) {
        sendError(res, 403, QStringLiteral("wrong skv"));
        return false;
    }
    if (m_config.checkHeaders) {
        for (const char* header : {"Client-Type", "Client-Ver"}) {
            if (req.get_header_value(header).empty()) {
                sendError(res, 400, QStringLiteral("missing header %1").arg(QLatin1String(header)));
                return false;
            }
        }
    }
    return true;
}

// A project without a published version counts as unknown. As with checkClient(), false means the
// error is already written.
bool HttpFront::checkProject(qint64 projectId, httplib::Response& res) const
{
    if (m_store.latestVersion(projectId) <= 0) {
        sendError(res, 404, QStringLiteral("unknown project %1").arg(projectId));
        return false;
    }
    return true;
}

// Path, project id and method are checked before a fault is taken, so a request refused for one of
// them takes none. A path that fits no pattern ends in the 404 at the bottom.
void HttpFront::dispatch(const httplib::Request& req, httplib::Response& res)
{
    static const QRegularExpression apiPath(
        QStringLiteral("^/api/v4/project/(-?[0-9]{1,19})/(ver|ids)$"));
    static const QRegularExpression fullDownload(
        QStringLiteral("^/download/(-?[0-9]{1,19})/full/([0-9]{1,18})$"));
    // Versions are limited to 18 digits, which fit in 64 bits, so toLongLong below needs no check.
    // Project ids may have 19 digits and can overflow, hence the checked parseProjectId().
    static const QRegularExpression diffDownload(
        QStringLiteral("^/download/(-?[0-9]{1,19})/diff/([0-9]{1,18})/([0-9]{1,18})$"));
    const QString path = QString::fromStdString(req.path);
    const bool get = req.method == "GET" || req.method == "HEAD";

    auto wrongMethod = [&](const char* allowed) {
        res.set_header("Allow", allowed);
        sendError(
            res, 405,
            QStringLiteral("method %1 not allowed here").arg(QString::fromStdString(req.method)));
    };
    // Applies the request-level part of a fault; false when the request is finished.
    auto prelude = [&](const Fault& fault) {
        if (fault.mode == Fault::Close) {
            ConnectionCloser::closeWithoutAnswer(req);
            res.status = 444;  // for the log only: nothing reaches the client
            return false;
        }
        // Holds this worker for the delay, then lets the request go on as normal.
        if (fault.mode == Fault::Delay)
            std::this_thread::sleep_for(std::chrono::milliseconds(fault.delayMs));
        if (fault.mode == Fault::Status) {
            sendError(res, fault.status, QStringLiteral("injected fault"));
            return false;
        }
        return true;
    };

    // Needs no skv and takes no fault, so injected faults leave health checks alone.
    if (path == QLatin1String("/health")) {
        if (!get)
            return wrongMethod("GET, HEAD");
        sendJson(res, 200, QJsonObject{{QStringLiteral("code"), 0}});
        return;
    }
    if (path == QLatin1String("/api/v4/push")) {
        if (!get)
            return wrongMethod("GET");
        if (!prelude(m_faults.take(QStringLiteral("push"))))
            return;
        return push(req, res);
    }
    const auto api = apiPath.match(path);
    if (api.hasMatch()) {
        qint64 projectId = 0;
        if (!DataStore::parseProjectId(api.captured(1), projectId))
            return sendError(res, 400, QStringLiteral("bad project id"));
        const bool isProbe = api.captured(2) == QLatin1String("ver");
        if (isProbe && !get)
            return wrongMethod("GET");
        if (!isProbe && req.method != "POST")
            return wrongMethod("POST");
        const Fault fault =
            m_faults.take(isProbe ? QStringLiteral("probe") : QStringLiteral("ids"));
        if (!prelude(fault))
            return;
        if (isProbe) {
            probe(projectId, req, res, fault);
            // Probe answers change with each publish; a short max-age lets a CDN take
            // the load and still pass a new version on within that time.
            if (res.status == 200)
                res.set_header("Cache-Control", "max-age=" + std::to_string(m_config.probeMaxAge));
        } else {
            ids(projectId, req, res, fault);
        }
        // Reshaping comes after the handler because it works on the finished body. Error answers
        // are left alone.
        if (res.status == 200)
            reshape(res, fault, false);
        return;
    }
    const auto full = fullDownload.match(path);
    const auto diff = diffDownload.match(path);
    if (full.hasMatch() || diff.hasMatch()) {
        if (!get)
            return wrongMethod("GET");
        const auto& m = full.hasMatch() ? full : diff;
        qint64 projectId = 0;
        if (!DataStore::parseProjectId(m.captured(1), projectId))
            return sendError(res, 400, QStringLiteral("bad project id"));
        // 0 stands for no base version, which download() reads as a request for the full document.
        const qint64 from = full.hasMatch() ? 0 : m.captured(2).toLongLong();
        const qint64 to = full.hasMatch() ? m.captured(2).toLongLong() : m.captured(3).toLongLong();
        const Fault fault =
            m_faults.take(full.hasMatch() ? QStringLiteral("full") : QStringLiteral("diff"));
        if (!prelude(fault))
            return;
        download(projectId, from, to, req, res, fault);
        if (res.status == 200)
            reshape(res, fault, true);
        return;
    }
    sendError(res, 404, QStringLiteral("not found"));
}

// Compares the client's version with the latest and answers with URLs, not with the documents.
// Equal versions get code 1110 without data. With latest 12, a client at 9 gets the full URL and,
// if 9 is still held, a diff URL as well; a client at 0 or 15 gets the full URL only.
void HttpFront::probe(qint64 projectId, const httplib::Request& req, httplib::Response& res,
                      const Fault&)
{
    if (!checkClient(req, res) || !checkProject(projectId, res))
        return;
    qint64 clientVersion = 0;
    if (!req.has_param("ver") || !parseVersion(req.get_param_value("ver"), clientVersion))
        return sendError(res, 400, QStringLiteral("missing or bad ver"));
    const qint64 latest = m_store.latestVersion(projectId);
    if (clientVersion == latest)
        return sendJson(res, 200, QJsonObject{{QStringLiteral("code"), 1110}});
    QJsonObject data{{QStringLiteral("ver"), static_cast<double>(latest)},
                     {QStringLiteral("full_url"), m_baseUrl + fullPath(projectId, latest)}};
    // A difference is only offered from a version we still hold.
    if (clientVersion > 0 && clientVersion < latest && m_store.hasVersion(projectId, clientVersion))
        data.insert(QStringLiteral("diff_url"),
                    m_baseUrl + diffPath(projectId, clientVersion, latest));
    sendJson(res, 200, QJsonObject{{QStringLiteral("code"), 0}, {QStringLiteral("data"), data}});
}

// Turns an encrypted filter document into the list of matching ids. The rate limit comes before
// decryption, parsing and loading, so a refused request costs little.
void HttpFront::ids(qint64 projectId, const httplib::Request& req, httplib::Response& res,
                    const Fault&)
{
    if (!checkClient(req, res) || !checkProject(projectId, res))
        return;
    int pass = 0;
    const std::string passText = req.get_header_value("X-Ratelimit-Pass");
    if (!passText.empty()) {
        bool ok = false;
        const qint64 value = QString::fromStdString(passText).trimmed().toLongLong(&ok);
        // Bounded as a 64-bit value before the cast, so a huge number becomes kMaxPass and does
        // not wrap around in an int. Text that is not a number counts as 0, the same as no header.
        pass = ok ? static_cast<int>(qBound(qint64(0), value, qint64(RateLimiter::kMaxPass))) : 0;
    }
    qint64 retryAfter = 0;
    if (!m_limiter.admit(QString::fromStdString(req.remote_addr), projectId, pass, retryAfter)) {
        res.set_header("X-Retry-After", std::to_string(retryAfter));
        return sendError(res, 429, QStringLiteral("too many requests"));
    }
    QByteArray plain;
    if (req.body.empty() ||
        !aesCbcDecrypt(QByteArray::fromStdString(req.body), m_config.cipherKey, m_config.cipherIv,
                       plain) ||
        plain.isEmpty())
        return sendError(res, 400, QStringLiteral("body does not decrypt with the service key"));
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(plain, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject() ||
        !doc.object().value(QStringLiteral("filters")).isObject())
        return sendError(res, 400, QStringLiteral("body is not a {\"filters\":{...}} document"));
    // Used both for loading and for the ver field, so the ids and the version number belong
    // together even if a new version is published meanwhile.
    const qint64 latest = m_store.latestVersion(projectId);
    QString error;
    const auto config = m_store.load(projectId, latest, &error);
    if (!config)
        return sendError(res, 500, QStringLiteral("version %1 unreadable").arg(latest));
    const QList<qint64> ids =
        Targeting::matchingIds(*config, doc.object().value(QStringLiteral("filters")).toObject());
    // Tens of thousands of ids through QJsonArray and QJsonDocument took milliseconds per
    // request; the answer is written out directly, byte for byte as QJsonDocument writes
    // {"code":0,"data":{"ids":[...],"ver":N}} (keys in order, numbers as JSON doubles).
    QByteArray text = QByteArrayLiteral("{\"code\":0,\"data\":{\"ids\":[");
    // An estimate that saves reallocations: 1000 ids reserve 25 + 8000 + 32 bytes. Longer ids
    // still fit, since the array grows by itself.
    text.reserve(text.size() + ids.size() * 8 + 32);
    for (int i = 0; i < ids.size(); ++i) {
        if (i > 0)
            text += ',';
        appendJsonNumber(text, ids.at(i));
    }
    // Ids 3 and 8 at version 12 give {"code":0,"data":{"ids":[3,8],"ver":12}}.
    text += "],\"ver\":";
    appendJsonNumber(text, latest);
    text += "}}";
    sendJsonText(res, 200, text);
}

// Serves the full document of version to when from is 0, otherwise the difference between the two.
// Both versions must be held and from must be the smaller: 9 to 12 passes, 12 to 12 gets 404.
void HttpFront::download(qint64 projectId, qint64 from, qint64 to, const httplib::Request& req,
                         httplib::Response& res, const Fault& fault)
{
    if (!m_store.hasVersion(projectId, to) ||
        (from != 0 && (from >= to || !m_store.hasVersion(projectId, from))))
        return sendError(res, 404, QStringLiteral("no such document"));
    Payload payload;
    bool built = false;
    if (fault.mode == Fault::MalformedJson) {
        // Built outside the cache, so the broken document is not handed to later requests. It is
        // compressed and encrypted like a real one, so the damage shows up only when the client
        // parses it.
        built =
            encodePayload(QByteArrayLiteral("{\"verification\":{\"m_count\":"), m_config, payload);
    } else {
        // The builder returns false when a version cannot be loaded or encoded. It captures locals
        // by reference, so it is valid only during this call.
        built = m_cache.obtain(
            projectId, from, to,
            [&](Payload& out) {
                const auto target = m_store.load(projectId, to);
                if (!target)
                    return false;
                QJsonObject doc;
                if (from == 0) {
                    doc = DocumentGenerator::fullDocument(*target);
                } else {
                    const auto base = m_store.load(projectId, from);
                    if (!base)
                        return false;
                    doc = DiffGenerator::diffDocument(*base, *target);
                }
                return encodePayload(QJsonDocument(doc).toJson(QJsonDocument::Compact), m_config,
                                     out);
            },
            payload);
    }
    if (!built)
        return sendError(res, 500, QStringLiteral("document could not be built"));
    // A published version never changes, so neither does its payload.
    res.set_header("Cache-Control", "public, max-age=31536000, immutable");
    // Skipped while a fault is set, because reshape() needs a 200 with a body to work on.
    if (fault.mode == Fault::None && req.has_header("If-None-Match") &&
        etagMatches(req.get_header_value("If-None-Match"), payload.etag)) {
        res.status = 304;
        setEtag(res, payload.etag);
        return;
    }
    res.status = 200;
    res.set_content(payload.body.constData(), static_cast<size_t>(payload.body.size()),
                    "application/octet-stream");
    setEtag(res, payload.etag);
}

void HttpFront::push(const httplib::Request& req, httplib::Response& res)
{
    // Streams normally never get here: the connection gate hands them to PushStreams.
    // This path serves a push request that follows other requests on a kept-alive
    // connection, and holds its worker while it lasts.
    QSet<qint64> projects;
    QString error;
    if (!PushHub::parseProjectList(QString::fromStdString(req.get_param_value("pids")), projects,
                                   error))
        return sendError(res, 400, error);
    qint64 lastEventId = 0;
    // The result can be ignored: a missing or unreadable header leaves 0.
    parseVersion(req.get_header_value("Last-Event-ID"), lastEventId);

    // Lives across calls of the provider, which the library runs repeatedly after push() has
    // returned. The shared pointer keeps it alive as long as the provider exists.
    struct StreamState
    {
        qint64 cursor = 0;
        bool greeted = false;
        std::chrono::steady_clock::time_point lastWrite;
    };
    auto state = std::make_shared<StreamState>();
    state->cursor = m_hub.cursorAfter(lastEventId);
    const std::string greeting = PushHub::greeting(projects).toStdString();
    res.set_header("Cache-Control", "no-cache");
    // The library calls this until it returns false or sink.done() is called. It reaches the hub
    // through the captured pointer, so this object must outlive open streams.
    res.set_chunked_content_provider(
        "text/event-stream", [this, state, projects, greeting](size_t, httplib::DataSink& sink) {
            // The greeting is a call of its own, so it goes out before the first wait for events.
            if (!state->greeted) {
                state->greeted = true;
                state->lastWrite = std::chrono::steady_clock::now();
                return sink.write(greeting.data(), greeting.size());
            }
            QList<QByteArray> events;
            if (!m_hub.waitForEvents(projects, state->cursor, 1000, events)) {
                sink.done();
                return true;
            }
            // Ends the stream once the peer is gone, even when there is no event to write.
            if (!sink.is_writable())
                return false;
            for (const QByteArray& event : events) {
                if (!sink.write(event.constData(), static_cast<size_t>(event.size())))
                    return false;
                state->lastWrite = std::chrono::steady_clock::now();
            }
            // A comment now and then finds dead peers and keeps proxies from timing out.
            if (std::chrono::steady_clock::now() - state->lastWrite > std::chrono::seconds(15)) {
                // Events just written have renewed lastWrite, so this is reached only when a wait
                // ended without any. A line starting with a colon is a comment in the event stream
                // format, which clients skip. The text is 13 bytes long.
                state->lastWrite = std::chrono::steady_clock::now();
                return sink.write(": keepalive\n\n", 13);
            }
            return true;
        });
}

}  // namespace kserver
