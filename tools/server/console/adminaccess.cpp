#include "console/adminaccess.h"

#include "api/jsonreply.h"
#include "http/httprequest.h"
#include "http/httpresponse.h"

#include <QCryptographicHash>
#include <QDateTime>

namespace kserver {

namespace {

QByteArray sessionKey(const std::string& id)
{
    return QCryptographicHash::hash(QByteArray::fromStdString(id), QCryptographicHash::Sha256);
}

std::string bearerOf(const HttpRequest& req)
{
    const std::string value = req.get_header_value("authorization");
    static const std::string scheme = "Bearer ";
    if (value.size() <= scheme.size())
        return std::string();
    for (size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(value[i])) !=
            std::tolower(static_cast<unsigned char>(scheme[i])))
            return std::string();
    }
    std::string token = value.substr(scheme.size());
    while (!token.empty() && token.back() == ' ')
        token.pop_back();
    return token;
}

}  // namespace

AdminAccess::AdminAccess(AdminTokens tokens) : m_tokens(std::move(tokens)) {}

bool AdminAccess::changesState(const HttpRequest& req)
{
    return req.method != "GET" && req.method != "HEAD";
}

bool AdminAccess::sameOrigin(const HttpRequest& req)
{
    const std::string host = req.get_header_value("host");
    if (host.empty())
        return false;
    const std::string site = req.get_header_value("sec-fetch-site");
    if (site == "cross-site" || site == "same-site")
        return false;
    const std::string self = "http://" + host;
    if (req.has_header("origin"))
        return req.get_header_value("origin") == self;
    // Without an Origin (older browsers on same-origin posts) the Referer must name us.
    const std::string referer = req.get_header_value("referer");
    return referer.compare(0, self.size() + 1, self + "/") == 0;
}

std::string AdminAccess::cookieValue(const HttpRequest& req, const std::string& name)
{
    for (const auto& header : req.headers) {
        if (header.first != "cookie")
            continue;
        const std::string& text = header.second;
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find(';', pos);
            if (end == std::string::npos)
                end = text.size();
            size_t start = pos;
            while (start < end && text[start] == ' ')
                ++start;
            const size_t eq = text.find('=', start);
            if (eq != std::string::npos && eq < end && text.compare(start, eq - start, name) == 0 &&
                eq - start == name.size())
                return text.substr(eq + 1, end - eq - 1);
            pos = end + 1;
        }
    }
    return std::string();
}

bool AdminAccess::findSession(const std::string& id, Session& out)
{
    if (id.empty())
        return false;
    const QByteArray key = sessionKey(id);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        if (now - it->lastUsedMs > kIdleMs)
            it = m_sessions.erase(it);
        else
            ++it;
    }
    const auto it = m_sessions.find(key);
    if (it == m_sessions.end())
        return false;
    it->lastUsedMs = now;
    out = *it;
    return true;
}

bool AdminAccess::admit(const HttpRequest& req, HttpResponse& res, Grant& grant)
{
    const std::string bearer = bearerOf(req);
    if (!bearer.empty()) {
        grant.operatorName = m_tokens.operatorFor(bearer);
        grant.csrf.clear();
        if (grant.operatorName.isEmpty()) {
            sendError(res, 401, QStringLiteral("unknown admin token"));
            return false;
        }
        if (req.has_header("origin") && !sameOrigin(req)) {
            sendError(res, 403, QStringLiteral("cross-origin request refused"));
            return false;
        }
        return true;
    }
    Session session;
    if (!findSession(cookieValue(req, kCookie), session)) {
        res.set_header("WWW-Authenticate", "Bearer realm=\"kpellix-server admin\"");
        sendError(res, 401, QStringLiteral("an admin token is required"));
        return false;
    }
    if (changesState(req)) {
        if (!sameOrigin(req)) {
            sendError(res, 403, QStringLiteral("cross-origin request refused"));
            return false;
        }
        if (!AdminTokens::sameBytes(QByteArray::fromStdString(req.get_header_value(kCsrfHeader)),
                                    session.csrf)) {
            sendError(res, 403, QStringLiteral("missing or wrong anti-forgery token"));
            return false;
        }
    }
    grant.operatorName = session.operatorName;
    grant.csrf = session.csrf;
    return true;
}

bool AdminAccess::login(const HttpRequest& req, const std::string& token, HttpResponse& res,
                        QString& operatorName, bool& forbidden)
{
    forbidden = !sameOrigin(req);
    if (forbidden)
        return false;
    operatorName = m_tokens.operatorFor(token);
    if (operatorName.isEmpty())
        return false;
    const QByteArray id = AdminTokens::randomToken();
    Session session{operatorName, AdminTokens::randomToken(), QDateTime::currentMSecsSinceEpoch()};
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sessions.insert(sessionKey(id.toStdString()), session);
    }
    res.set_header("Set-Cookie", std::string(kCookie) + '=' + id.toStdString() +
                                     "; Path=/; HttpOnly; SameSite=Strict");
    return true;
}

void AdminAccess::logout(const HttpRequest& req, HttpResponse& res)
{
    const std::string id = cookieValue(req, kCookie);
    if (!id.empty()) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sessions.remove(sessionKey(id));
    }
    res.set_header("Set-Cookie",
                   std::string(kCookie) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
}

}  // namespace kserver
