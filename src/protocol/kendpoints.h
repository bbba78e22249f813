// Endpoint URLs of the probe and the ids request and the parts of the ids request that
// are not shared with the probe (headers, encrypted body). Any thread.
#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <QVariantMap>

// The host domain manager's URL for `key` followed by `suffix`; empty when there is no
// application, no domain manager or no URL for the key.
QString domainUrl(const QString& key, const QString& suffix);

// The probe URL of a project ("<cdn base>api/v4/project/<id>/ver"), strictly parsed.
// The template is formed once per process at first use.
QUrl verUrl(qint64 projectId);
// The ids URL of a project ("<api base>api/v4/project/<id>/ids"), likewise.
QUrl idsUrl(qint64 projectId);

// True for a URL a request may be sent to: valid, absolute, scheme http or https and a
// host. A relative URL (the fallback template when no domain is configured, or a
// download URL like "api/...") would otherwise reach libcurl, which guesses "http://"
// and sends the client identity to whatever the first path word resolves to.
bool isRequestUrl(const QUrl& url);

// commonHeaders() plus "Content-Type" "application/octet-stream" and
// "X-Ratelimit-Pass" (an int).
QVariantMap idsHeaders(int rateLimitPass);

// The ids request body: the compact JSON {"filters": <filters>} encrypted with the
// platform key and IV. Empty when encryption fails.
QByteArray idsRequestBody(const QVariantMap& filters);
