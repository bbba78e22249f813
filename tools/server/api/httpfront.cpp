/*
 * Answers the client requests: version probes, id lookups, document downloads, push streams and
 * the health check. handle stamps a trace id and passes the request to dispatch, which matches the
 * path, checks the method, takes an armed fault and calls the handler; a finished 200 answer of a
 * probe, id lookup or download may then be damaged by reshape. Probes with a signer and downloads
 * get their bytes from the same payloadFor, so signed statements and sent bodies agree. setBaseUrl
 * has to run before probes are answered, because their links are built from it.
 */
#include "api/httpfront.h"

#include "admin/faultinjector.h"
#include "api/jsonreply.h"
#include "data/datastore.h"
#include "data/diffgenerator.h"
#include "data/documentgenerator.h"
#include "data/payloadcache.h"
#include "data/payloadcodec.h"
#include "data/sourceconfig.h"
#include "data/targeting.h"
#include "http/httpmetrics.h"
#include "http/httprequest.h"
#include "http/httpresponse.h"
#include "http/httproute.h"
#include "http/ratelimiter.h"
#include "http/requestlog.h"
#include "http/traceid.h"
#include "push/pushhub.h"
#include "serverconfig.h"
#include "signing/statementsigner.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <algorithm>
#include <string>
#include <vector>

namespace kserver {

namespace {

// Takes the bare hash and adds the quotes HTTP requires. Payload::etag is kept without quotes,
// which is also the form etagMatches compares against.
void setEtag(HttpResponse& res, const QByteArray& etag)
{
    res.set_header("ETag", ("\"" + etag + "\"").toStdString());
}

QByteArray bodyOf(const HttpResponse& res)
{
    return QByteArray(res.body.data(), static_cast<int>(res.body.size()));
}

void setBody(HttpResponse& res, const QByteArray& body)
{
    res.body.assign(body.constData(), static_cast<size_t>(body.size()));
}

// Faults that reshape a finished answer. Downloads keep an ETag that matches what is
// sent, so the damage shows up where it was meant to: in decryption, decompression or
// parsing. "wrong_etag" is the one meant for the ETag check.
void reshape(HttpResponse& res, const Fault& fault, bool download)
{
    QByteArray body = bodyOf(res);
    switch (fault.mode) {
        case Fault::WrongEtag:
            // The body stays intact and only the header lies: the hash is taken over the body plus
            // a suffix, so it cannot be the one a client computes from what it received.
            setEtag(res, md5Hex(body + "wrong"));
            return;
        case Fault::Truncate: {
            // A negative keepBytes means half: 1000 bytes become 500. A larger value than the body
            // is capped at its size, so keepBytes 2000 leaves those 1000 bytes as they are.
            const int keep =
                fault.keepBytes < 0 ? body.size() / 2 : qMin(fault.keepBytes, body.size());
            body.truncate(keep);
            break;
        }
        case Fault::Corrupt: {
            // Rounds the middle down to a multiple of 16, the AES block size, so exactly one
            // cipher block is hit: for 100 bytes, 50 becomes 48 and bytes 48 to 63 change. Bodies
            // under 32 bytes are damaged from the start, and the loop's upper bound covers those
            // shorter than 16.
            const int start = body.size() >= 32 ? (body.size() / 2) & ~15 : 0;
            for (int i = start; i < qMin(body.size(), start + 16); ++i)
                body[i] = static_cast<char>(body[i] ^ 0x5a);
            break;
        }
        case Fault::MalformedJson:
            if (download)
                return;  // built by the download handler, which owns the cipher
            // Valid JSON up to the point where it breaks off, so a client fails in its parser and
            // not on the status or an empty body.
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
    // The header may list several tags, so each is reduced to its bare value before comparing:
    // W/"abc" loses the W/ and then the quotes and matches abc. Weak and strong tags count alike,
    // as If-None-Match calls for. Empty items, as from a trailing comma, match nothing.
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
QString reasonOf(const HttpResponse& res)
{
    // Success answers and bodies over 4096 bytes are not parsed, which keeps logging cheap. A body
    // that is not a JSON object, or has no "msg", also ends up as an empty string.
    if (res.status < 400 || res.body.empty() || res.body.size() > 4096)
        return QString();
    return QJsonDocument::fromJson(QByteArray::fromStdString(res.body))
        .object()
        .value(QStringLiteral("msg"))
        .toString();
}

// Compresses before encrypting, since encrypted bytes no longer compress. The ETag is the hash of
// the encrypted bytes, those that go over the wire, so a client can check a download before
// decrypting it. On failure `out` is left untouched.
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

bool constantTimeEquals(const QByteArray& a, const QByteArray& b)
{
    if (a.size() != b.size())
        return false;
    // Collects the differences of all bytes instead of stopping at the first, so the time taken
    // does not tell how many leading bytes of a guessed key were right.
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
    const QByteArray array =
        QJsonDocument(QJsonArray{static_cast<double>(value)}).toJson(QJsonDocument::Compact);
    // Writes a one-element array and cuts off its brackets, which leaves the number in the
    // writer's own format.
    out += array.mid(1, array.size() - 2);
}

// Decimal digits, an optional leading minus, at most `maxDigits` of them.
bool isNumber(const std::string& text, bool allowMinus, size_t maxDigits)
{
    // Checks the form only, not the range. With allowMinus, "-5" has one digit and passes, while a
    // lone "-" has none and fails; a plus sign or a blank fails too. The digit count leaves out
    // the minus.
    const size_t start = allowMinus && !text.empty() && text[0] == '-' ? 1 : 0;
    const size_t digits = text.size() - start;
    if (digits == 0 || digits > maxDigits)
        return false;
    return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(start), text.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

// Unlike isNumber this also checks the range: text that is empty, not a number or too large for 64
// bits returns false and leaves `out` at 0.
bool parseVersion(const std::string& text, qint64& out)
{
    bool ok = false;
    out = QString::fromStdString(text).toLongLong(&ok);
    return ok;
}

}  // namespace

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

void HttpFront::setBaseUrl(const QString& baseUrl)
{
    m_baseUrl = baseUrl;
    // The paths appended later begin with a slash, so any trailing ones here would be doubled in
    // the links.
    while (m_baseUrl.endsWith(QLatin1Char('/')))
        m_baseUrl.chop(1);
    // Escaped by the JSON writer itself, so that answers written out directly read the same.
    const QByteArray array = QJsonDocument(QJsonArray{m_baseUrl}).toJson(QJsonDocument::Compact);
    // Drops the bracket and quote at both ends: ["ab"] is 6 characters long, and the 2 characters
    // from index 2 are ab. What remains can be put between quotes in hand-written JSON without
    // further escaping.
    m_baseUrlJson = array.mid(2, array.size() - 4);
}

// Has to keep the shape that fullRoute in dispatch accepts. probe also spells this path and the
// diff path out by hand in its unsigned answer, so a change to either path has to be made in all
// three places.
QString HttpFront::fullPath(qint64 projectId, qint64 version)
{
    return QStringLiteral("/download/%1/full/%2").arg(projectId).arg(version);
}

QString HttpFront::diffPath(qint64 projectId, qint64 from, qint64 to)
{
    return QStringLiteral("/download/%1/diff/%2/%3").arg(projectId).arg(from).arg(to);
}

void HttpFront::logged(const HttpRequest& req, const HttpResponse& res, double ms)
{
    // A push stream has no finished body, so its size is logged as 0. The trace id is read back
    // from the response header that handle set.
    m_log.request(req.remote_addr, req.method, req.path, res.status,
                  static_cast<qint64>(res.stream ? 0 : res.body.size()), ms,
                  res.get_header_value("Trace-Id"), reasonOf(res));
    if (m_metrics)
        m_metrics->record(endpointOf(req.path), res.status, ms / 1000.0);
}

// Sorts paths into a fixed set of labels for the metrics by their outline alone, without checking
// the numbers. "/api/v4/project/abc/ver" therefore counts as "probe" although dispatch answers it
// with 404. The returned strings are literals and need no owner.
const char* HttpFront::endpointOf(const std::string& path)
{
    auto endsWith = [&](const char* tail) {
        const size_t n = std::char_traits<char>::length(tail);
        // The length check comes first because path.size() - n would wrap around for a path
        // shorter than the tail.
        return path.size() >= n && path.compare(path.size() - n, n, tail) == 0;
    };
    if (path == "/health")
        return "health";
    if (path == "/api/v4/push")
        return "push";
    if (path.rfind("/api/v4/project/", 0) == 0) {
        if (endsWith("/ver"))
            return "probe";
        if (endsWith("/ids"))
            return "ids";
    }
    if (path.rfind("/download/", 0) == 0) {
        if (path.find("/full/") != std::string::npos)
            return "full";
        if (path.find("/diff/") != std::string::npos)
            return "diff";
    }
    return "other";
}

void HttpFront::handle(const HttpRequest& req, HttpResponse& res)
{
    // Set before dispatch, so that error answers and injected faults carry the id as well and the
    // log line can name it.
    res.set_header("Trace-Id", TraceId::next());
    dispatch(req, res);
}

bool HttpFront::checkClient(const HttpRequest& req, HttpResponse& res) const
{
    if (!req.has_param("skv")) {
        sendError(res, 400, QStringLiteral("missing skv"));
        return false;
    }
    // A missing key gets 400 and a wrong one 403, so a client can tell a malformed request from a
    // refused one.
    if (!constantTimeEquals(QByteArray::fromStdString(req.get_param_value("skv")), m_config.skv)) {
        sendError(res, 403, QStringLiteral("wrong skv"));
        return false;
    }
    if (m_config.checkHeaders) {
        for (const char* header : {"Client-Type", "Client-Ver"}) {
            // A header that is present but empty is treated like a missing one.
            if (req.get_header_value(header).empty()) {
                sendError(res, 400, QStringLiteral("missing header %1").arg(QLatin1String(header)));
                return false;
            }
        }
    }
    return true;
}

bool HttpFront::checkProject(qint64 projectId, HttpResponse& res, qint64& latest) const
{
    // A latest version of 0 or less stands for a project without versions. On success `latest` is
    // the version the handler keeps using for the whole request, so a publish in between cannot
    // mix two versions in one answer.
    latest = m_store.latestVersion(projectId);
    if (latest <= 0) {
        sendError(res, 404, QStringLiteral("unknown project %1").arg(projectId));
        return false;
    }
    return true;
}

void HttpFront::dispatch(const HttpRequest& req, HttpResponse& res)
{
    // Static, so the patterns are set up once, on first use, and shared by all requests
    // afterwards.
    static const HttpRoute probeRoute("/api/v4/project/{}/ver");
    static const HttpRoute idsRoute("/api/v4/project/{}/ids");
    static const HttpRoute fullRoute("/download/{}/full/{}");
    static const HttpRoute diffRoute("/download/{}/diff/{}/{}");
    const std::string& path = req.path;
    std::vector<std::string> captures;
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
            res.dropConnection = true;
            res.status = 444;  // for the log only: nothing reaches the client
            return false;
        }
        // A delay does not finish the request: the pause is only noted in the response and the
        // handler still produces its normal answer.
        if (fault.mode == Fault::Delay)
            res.delayMs = fault.delayMs;
        if (fault.mode == Fault::Status) {
            sendError(res, fault.status, QStringLiteral("injected fault"));
            return false;
        }
        return true;
    };

    if (path == "/health") {
        if (!get)
            return wrongMethod("GET, HEAD");
        sendJson(res, 200, QJsonObject{{QStringLiteral("code"), 0}});
        return;
    }
    if (path == "/api/v4/push") {
        if (!get)
            return wrongMethod("GET");
        // Taken only after the method check, so a request refused with 405 does not use up an
        // armed fault. The probe, ids and download branches below keep the same order.
        if (!prelude(m_faults.take(QStringLiteral("push"))))
            return;
        return push(req, res);
    }
    const bool probeMatch = probeRoute.match(path, captures);
    // captures is read only after one of the routes has matched. A project part that is not a
    // number does not enter this branch and ends in the 404 at the bottom; one that looks like a
    // number but is refused by parseProjectId gets 400.
    if ((probeMatch || idsRoute.match(path, captures)) && isNumber(captures[0], true, 19)) {
        qint64 projectId = 0;
        if (!DataStore::parseProjectId(QString::fromStdString(captures[0]), projectId))
            return sendError(res, 400, QStringLiteral("bad project id"));
        const bool isProbe = probeMatch;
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
        // Only successful answers are damaged. The fault was taken before the handler ran, so it
        // is used up even when the handler answers with an error, such as a wrong skv.
        if (res.status == 200)
            reshape(res, fault, false);
        return;
    }
    const bool full = fullRoute.match(path, captures);
    // Every capture after the project is a version: one for a full document, two for a difference.
    // They may not be negative, and at most 18 digits always fit into 64 bits, so std::stoll below
    // cannot throw.
    if ((full || diffRoute.match(path, captures)) && isNumber(captures[0], true, 19) &&
        std::all_of(captures.begin() + 1, captures.end(),
                    [](const std::string& v) { return isNumber(v, false, 18); })) {
        if (!get)
            return wrongMethod("GET");
        qint64 projectId = 0;
        if (!DataStore::parseProjectId(QString::fromStdString(captures[0]), projectId))
            return sendError(res, 400, QStringLiteral("bad project id"));
        // From here on a `from` of 0 means the full document; payloadFor, download and the signer
        // calls in probe rely on this.
        const qint64 from = full ? 0 : std::stoll(captures[1]);
        const qint64 to = full ? std::stoll(captures[1]) : std::stoll(captures[2]);
        const Fault fault = m_faults.take(full ? QStringLiteral("full") : QStringLiteral("diff"));
        if (!prelude(fault))
            return;
        download(projectId, from, to, req, res, fault);
        if (res.status == 200)
            reshape(res, fault, true);
        return;
    }
    sendError(res, 404, QStringLiteral("not found"));
}

void HttpFront::probe(qint64 projectId, const HttpRequest& req, HttpResponse& res, const Fault&)
{
    qint64 latest = 0;
    if (!checkClient(req, res) || !checkProject(projectId, res, latest))
        return;
    qint64 clientVersion = 0;
    if (!req.has_param("ver") || !parseVersion(req.get_param_value("ver"), clientVersion))
        return sendError(res, 400, QStringLiteral("missing or bad ver"));
    // The client is up to date, so the answer is the bare code 1110 with no data and no links.
    if (clientVersion == latest)
        return sendJsonText(res, 200, QByteArrayLiteral("{\"code\":1110}"));
    // A difference is only offered from a version we still hold.
    const bool withDiff =
        clientVersion > 0 && clientVersion < latest && m_store.hasVersion(projectId, clientVersion);
    // With latest 9, a client at 7 gets both links if version 7 is still held; a client at 0, at
    // 12 or at a version no longer held gets only full_url.
    if (!m_signer || m_signer->isEmpty()) {
        // The answer of nearly every probe, written out directly, byte for byte as
        // QJsonDocument writes it (keys in order, numbers as JSON doubles).
        QByteArray text;
        text.reserve(96 + 2 * m_baseUrlJson.size());
        text += "{\"code\":0,\"data\":{";
        if (withDiff) {
            text += "\"diff_url\":\"" + m_baseUrlJson + "/download/" +
                    QByteArray::number(projectId) + "/diff/" + QByteArray::number(clientVersion) +
                    '/' + QByteArray::number(latest) + "\",";
        }
        text += "\"full_url\":\"" + m_baseUrlJson + "/download/" + QByteArray::number(projectId) +
                "/full/" + QByteArray::number(latest) + "\",\"ver\":";
        // The links carry the exact integer, while "ver" goes through the double format so that it
        // equals what the signed branch below writes for the same version.
        appendJsonNumber(text, latest);
        text += "}}";
        return sendJsonText(res, 200, text);
    }
    // With a signer the answer goes through QJsonObject, because the statements are themselves
    // JSON values to be nested in it.
    QJsonObject data{{QStringLiteral("ver"), static_cast<double>(latest)},
                     {QStringLiteral("full_url"), m_baseUrl + fullPath(projectId, latest)}};
    if (withDiff)
        data.insert(QStringLiteral("diff_url"),
                    m_baseUrl + diffPath(projectId, clientVersion, latest));
    if (m_signer && !m_signer->isEmpty()) {
        // The statements of every payload the answer names, full document first.
        QJsonArray statements;
        QList<qint64> froms{0};
        if (data.contains(QStringLiteral("diff_url")))
            froms.append(clientVersion);
        for (const qint64 from : froms) {
            Payload payload;
            // Signing needs the encoded bytes, so a probe can cause a document to be built before
            // anyone downloads it. If either payload fails, the whole probe fails with 500 rather
            // than offering a link without its statements.
            if (!payloadFor(projectId, from, latest, payload))
                return sendError(res, 500, QStringLiteral("document could not be built"));
            for (const QJsonValue v :
                 m_signer->payloadStatements(projectId, latest, from, payload.body))
                statements.append(v);
        }
        data.insert(QStringLiteral("statements"), statements);
    }
    sendJson(res, 200, QJsonObject{{QStringLiteral("code"), 0}, {QStringLiteral("data"), data}});
}

void HttpFront::ids(qint64 projectId, const HttpRequest& req, HttpResponse& res, const Fault&)
{
    qint64 latest = 0;
    if (!checkClient(req, res) || !checkProject(projectId, res, latest))
        return;
    int pass = 0;
    const std::string passText = req.get_header_value("X-Ratelimit-Pass");
    if (!passText.empty()) {
        bool ok = false;
        const qint64 value = QString::fromStdString(passText).trimmed().toLongLong(&ok);
        // Clamped to 0..kMaxPass before narrowing to int: -3 becomes 0 and an oversized number
        // becomes kMaxPass. Text that is not a number, or does not fit into 64 bits, counts as 0.
        pass = ok ? static_cast<int>(qBound(qint64(0), value, qint64(RateLimiter::kMaxPass))) : 0;
    }
    qint64 retryAfter = 0;
    // Admission comes before decryption and parsing, so a refused request costs little. Answers
    // from the cache further down count against the limit too.
    if (!m_limiter.admit(QString::fromStdString(req.remote_addr), projectId, pass, retryAfter)) {
        res.set_header("X-Retry-After", std::to_string(retryAfter));
        return sendError(res, 429, QStringLiteral("too many requests"));
    }
    // Every way a body can fail, from the cipher's padding to the document's shape,
    // gets the same answer: a difference would let a client learn the plaintext of a
    // captured body one byte at a time (a padding oracle).
    const QString refused = QStringLiteral("body does not decrypt with the service key");
    QByteArray plain;
    if (req.body.empty() ||
        !aesCbcDecrypt(QByteArray::fromStdString(req.body), m_config.cipherKey, m_config.cipherIv,
                       plain) ||
        plain.isEmpty())
        return sendError(res, 400, refused);
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(plain, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject() ||
        !doc.object().value(QStringLiteral("filters")).isObject())
        return sendError(res, 400, refused);
    const QJsonObject filters = doc.object().value(QStringLiteral("filters")).toObject();
    // Written back from the parsed object, which sorts the keys and drops whitespace:
    // {"b":1,"a":2} and {"a":2, "b":1} yield the same key and share one cached answer.
    const QByteArray filterKey = QJsonDocument(filters).toJson(QJsonDocument::Compact);
    QByteArray cached;
    // The latest version is part of the key, so after a publish older answers are no longer found.
    // What is stored is the undamaged text, since reshape works on the response after this method
    // returns.
    if (m_idsAnswers.find(projectId, latest, filterKey, cached))
        return sendJsonText(res, 200, cached);
    QString error;
    const auto config = m_store.load(projectId, latest, &error);
    // checkProject has just found this version, so a failed load is a server error and not a 404.
    if (!config)
        return sendError(res, 500, QStringLiteral("version %1 unreadable").arg(latest));
    const QList<qint64> ids = Targeting::matchingIds(*config, filters);
    // Tens of thousands of ids through QJsonArray and QJsonDocument took milliseconds per
    // request; the answer is written out directly, byte for byte as QJsonDocument writes
    // {"code":0,"data":{"ids":[...],"ver":N}} (keys in order, numbers as JSON doubles).
    QByteArray text = QByteArrayLiteral("{\"code\":0,\"data\":{\"ids\":[");
    // An estimate to avoid repeated growth, not a limit: 10000 ids reserve 80032 bytes beyond the
    // opening text, and longer ids simply make the array grow.
    text.reserve(text.size() + ids.size() * 8 + 32);
    for (int i = 0; i < ids.size(); ++i) {
        if (i > 0)
            text += ',';
        appendJsonNumber(text, ids.at(i));
    }
    text += "]";
    // "statements" sorts between "ids" and "ver", so it has to be written here for the keys to
    // stay in order.
    if (m_signer && !m_signer->isEmpty()) {
        const QByteArray filters =
            QJsonDocument(doc.object().value(QStringLiteral("filters")).toObject())
                .toJson(QJsonDocument::Compact);
        text += ",\"statements\":" +
                QJsonDocument(m_signer->idsStatements(projectId, latest, filters, ids))
                    .toJson(QJsonDocument::Compact);
    }
    text += ",\"ver\":";
    appendJsonNumber(text, latest);
    text += "}}";
    // A statement with an expiry must not outlive it in the cache.
    if (!m_signer || m_signer->isEmpty() || m_config.signatureValiditySec == 0)
        m_idsAnswers.insert(projectId, latest, filterKey, text);
    sendJsonText(res, 200, text);
}

// Hands the cache a builder for this project and version pair. The builder loads the target, and
// for a difference the base as well, and returns false if one cannot be loaded or the encoding
// fails; callers turn a false result into a 500.
bool HttpFront::payloadFor(qint64 projectId, qint64 from, qint64 to, Payload& payload)
{
    return m_cache.obtain(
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
            return encodePayload(QJsonDocument(doc).toJson(QJsonDocument::Compact), m_config, out);
        },
        payload);
}

void HttpFront::download(qint64 projectId, qint64 from, qint64 to, const HttpRequest& req,
                         HttpResponse& res, const Fault& fault)
{
    // The target has to be held, and for a difference the base must be both older and held: 7 to 9
    // is served if both exist, while 9 to 9 and 9 to 7 get 404.
    if (!m_store.hasVersion(projectId, to) ||
        (from != 0 && (from >= to || !m_store.hasVersion(projectId, from))))
        return sendError(res, 404, QStringLiteral("no such document"));
    Payload payload;
    bool built = false;
    // Encoded directly and not through payloadFor, so the broken document never enters the cache
    // under a real version. It decrypts and decompresses normally and fails only when its JSON is
    // parsed.
    if (fault.mode == Fault::MalformedJson) {
        built =
            encodePayload(QByteArrayLiteral("{\"verification\":{\"m_count\":"), m_config, payload);
    } else {
        built = payloadFor(projectId, from, to, payload);
    }
    if (!built)
        return sendError(res, 500, QStringLiteral("document could not be built"));
    // A published version never changes, so neither does its payload.
    res.set_header("Cache-Control", "public, max-age=31536000, immutable");
    // With a fault armed the full body is sent even if the client already has it, because a 304
    // would leave nothing to damage.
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

void HttpFront::push(const HttpRequest& req, HttpResponse& res)
{
    QSet<qint64> projects;
    QString error;
    if (!PushHub::parseProjectList(QString::fromStdString(req.get_param_value("pids")), projects,
                                   error))
        return sendError(res, 400, error);
    qint64 lastEventId = 0;
    // A missing, unreadable or negative id turns into 0, so the stream is treated as fresh instead
    // of being refused.
    if (!parseVersion(req.get_header_value("Last-Event-ID"), lastEventId) || lastEventId < 0)
        lastEventId = 0;
    auto stream = std::make_shared<PushSubscription>();
    stream->projects = projects;
    // The greeting carries what a resuming stream missed (or each project's current
    // version for a fresh one); the cursor is where the live announcements start.
    stream->greeting = m_hub.open(projects, lastEventId, stream->cursor).toStdString();
    res.status = 200;
    // The response shares ownership of the subscription. No body is set; a response with a stream
    // is recognised by this pointer, as logged does.
    res.stream = stream;
}

}  // namespace kserver
