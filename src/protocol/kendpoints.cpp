/*
 * Builds the URLs, headers and encrypted body of a project's requests. Each URL comes from a
 * template formed once, from the domain manager or, in analysis mode, from a settings override;
 * verUrl() and idsUrl() then only fill in the project id. Nothing here reports a missing domain:
 * the URL merely turns out relative, which isRequestUrl() detects.
 */
#include "protocol/kendpoints.h"

#include "protocol/kclientenv.h"
#include "protocol/kpayloadcodec.h"
#include "protocol/kplatform.h"
#include "settings/ksettings.h"

#include <applib/kcoreapplication.h>
#include <applib/kdomainmgr.h>

#include <QJsonDocument>
#include <QJsonObject>

namespace {

QString urlTemplate(const QString& overrideBase, const QString& domainKey, const QString& path)
{
    QString base = overrideBase;
    if (base.isEmpty()) {
        base = domainUrl(domainKey, QStringLiteral("/"));
    }
    return base + QStringLiteral("api/") + QStringLiteral("v4") + path;
}

// Function-local statics: formed once, on first use, by one thread while others wait.
// A missing domain stays missing for the life of the process.
const QString& verTemplate()
{
    // Analysis mode and the override count only at the first call; later changes do not reach the
    // stored template. An empty override falls back to the domain manager.
    static const QString value =
        urlTemplate(analysisModeOn() ? cdnDomain() : QString(), QStringLiteral("office_config_cdn"),
                    QStringLiteral("/project/%1/ver"));
    return value;
}

const QString& idsTemplate()
{
    static const QString value =
        urlTemplate(analysisModeOn() ? serverDomain() : QString(),
                    QStringLiteral("office_config_api"), QStringLiteral("/project/%1/ids"));
    return value;
}

}  // namespace

QString domainUrl(const QString& key, const QString& suffix)
{
    applib::KCoreApplication* app = applib::KCoreApplication::instance();
    if (!app) {
        return QString();
    }
    applib::KDomainMgr* domains = app->getDomainMgr();
    if (!domains) {
        return QString();
    }
    const QString url = domains->getDomainUrl(key);
    // The suffix must not be added to an empty URL, or callers testing for emptiness would take a
    // bare "/" for a base.
    if (url.isEmpty()) {
        return QString();
    }
    return url + suffix;
}

QUrl verUrl(qint64 projectId)
{
    return QUrl(verTemplate().arg(projectId), QUrl::StrictMode);
}

QUrl idsUrl(qint64 projectId)
{
    return QUrl(idsTemplate().arg(projectId), QUrl::StrictMode);
}

bool isRequestUrl(const QUrl& url)
{
    if (!url.isValid() || url.isRelative() || url.host().isEmpty()) {
        return false;
    }
    // QUrl keeps the scheme in lower case.
    const QString scheme = url.scheme();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

QVariantMap idsHeaders(int rateLimitPass)
{
    QVariantMap headers = commonHeaders();
    headers.insert(QStringLiteral("Content-Type"), QStringLiteral("application/octet-stream"));
    headers.insert(QStringLiteral("X-Ratelimit-Pass"), rateLimitPass);
    return headers;
}

QByteArray idsRequestBody(const QVariantMap& filters)
{
    QJsonObject document;
    document.insert(QStringLiteral("filters"), QJsonObject::fromVariantMap(filters));
    const QByteArray plain = QJsonDocument(document).toJson(QJsonDocument::Compact);
    QByteArray encrypted;
    // The result can be ignored because the array starts empty and a cipher failure leaves it so.
    // An empty filter map gives {"filters":{}}, 14 bytes, padded to 16.
    aesCbcEncrypt(plain, platform().cipherKey(), platform().cipherIv(), encrypted);
    return encrypted;
}
