// Turns the body and headers of a reply into its response record. Called only for
// replies without transport error and with status 200; pure functions, any thread.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QVariantMap>

#include "protocol/kresponses.h"

// The body's JSON object; an empty object (not JSON, not an object, or {}) sets
// BodyCorrupted "repsonse body corrupted".
QJsonObject parseBody(const QByteArray& body, int& kind, QString& message);

KPellixProbeResponse parseProbeResponse(const QVariantMap& headers, const QByteArray& body);
KPellixIdsResponse parseIdsResponse(const QVariantMap& headers, const QByteArray& body);
// Checks the etag, then decodes the payload into `data`.
KPellixConfigResponse parseConfigResponse(const QVariantMap& headers, const QByteArray& body);

// Every header named "etag" in any case must carry the body's MD5 (spaces and double
// quotes removed, case ignored); none at all is an error too. Sets EtagError.
void checkEtag(const QVariantMap& headers, const QByteArray& body, int& kind, QString& message);

// "X-Retry-After" (seconds) in milliseconds, saturated to 32 bits; 0 when absent or
// not a number.
int retryAfterMs(const QVariantMap& headers);
