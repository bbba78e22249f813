// Who may use the admin listener and how: a request is admitted with a token of the token
// file (Authorization: Bearer), or with the session cookie the console's login gives out.
// A request that changes state on a session must also come from the console's own origin
// (Origin, else Referer, matching Host; Sec-Fetch-Site not cross-site) and carry the
// session's anti-forgery token in X-Kpellix-Csrf; a cross-site form can do neither. Token
// requests need no anti-forgery token (a browser never adds that header by itself) but
// are refused too when they name a foreign origin. Sessions live in memory and end after
// kIdleMs without use, at logout and with the process. Thread-safe.
#pragma once

#include "console/admintokens.h"

#include <QHash>
#include <QString>

#include <mutex>
#include <string>

namespace kserver {

struct HttpRequest;
struct HttpResponse;

class AdminAccess
{
public:
    static constexpr qint64 kIdleMs = 8ll * 3600 * 1000;
    static constexpr const char* kCookie = "kpx_session";
    static constexpr const char* kCsrfHeader = "x-kpellix-csrf";

    explicit AdminAccess(AdminTokens tokens);

    struct Grant
    {
        QString operatorName;
        QByteArray csrf;  // empty for a token request
    };
    // True with the grant when `req` may go on; otherwise `res` holds the refusal (401
    // without valid credentials, 403 for a failed origin or anti-forgery check).
    bool admit(const HttpRequest& req, HttpResponse& res, Grant& grant);
    // A login with `token` (from the console's form): the new session's cookie is set on
    // `res`. False (nothing set) for a wrong token or a foreign origin (then `forbidden`).
    bool login(const HttpRequest& req, const std::string& token, HttpResponse& res,
               QString& operatorName, bool& forbidden);
    void logout(const HttpRequest& req, HttpResponse& res);

    static bool sameOrigin(const HttpRequest& req);
    static bool changesState(const HttpRequest& req);
    static std::string cookieValue(const HttpRequest& req, const std::string& name);

private:
    struct Session
    {
        QString operatorName;
        QByteArray csrf;
        qint64 lastUsedMs = 0;
    };
    bool findSession(const std::string& id, Session& out);

    AdminTokens m_tokens;
    std::mutex m_mutex;
    QHash<QByteArray, Session> m_sessions;  // by SHA-256 of the cookie value
};

}  // namespace kserver
