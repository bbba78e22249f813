#include "protocol/kresponseparser.h"

#include "protocol/knumberconv.h"
#include "protocol/kpayloadcodec.h"
#include "protocol/krequesterror.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

namespace {

QString headerText(const QVariantMap& headers, const QString& name)
{
    return headers.value(name).toString();
}

}  // namespace

QJsonObject parseBody(const QByteArray& body, int& kind, QString& message)
{
    const QJsonObject object = QJsonDocument::fromJson(body).object();
    if (object.isEmpty()) {
        kind = KRequestError::BodyCorrupted;
        message = QStringLiteral("repsonse body corrupted");
    }
    return object;
}

int retryAfterMs(const QVariantMap& headers)
{
    bool ok = false;
    const qint64 seconds =
        headers.value(QStringLiteral("X-Retry-After")).toString().trimmed().toLongLong(&ok);
    if (!ok) {
        return 0;
    }
    // A large delay must stay large: saturate instead of wrapping to a short one.
    return kpellix::saturatingMul32(seconds, 1000);
}

// Versions are stored and compared as signed 64-bit numbers: one at or above 2^63 (the
// smallest double above 2^63-1) would wrap to a negative version, so it is refused as a
// version of 0 is. A value that is not a number reads as 0 and is refused there.
namespace {
bool versionFits(const QJsonValue& value)
{
    return value.toDouble() < 9223372036854775808.0;
}

QString jsonNumberText(const QJsonValue& value)
{
    return QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
}
}  // namespace

KPellixProbeResponse parseProbeResponse(const QVariantMap& headers, const QByteArray& body)
{
    KPellixProbeResponse response;
    response.traceId = headerText(headers, QStringLiteral("Trace-Id"));
    const QJsonObject object = parseBody(body, response.kind, response.message);
    if (response.kind != KRequestError::NoError) {
        return response;
    }
    const qint32 code = kpellix::jsonToInt32(object.value(QStringLiteral("code")));
    if (code != ProbeResult::Update && code != ProbeResult::NoUpdate) {
        response.result = ProbeResult::Unknown;
        response.kind = KRequestError::BodyCorrupted;
        response.message = QStringLiteral("invalid probe result");
        return response;
    }
    response.result = code;
    if (code == ProbeResult::NoUpdate) {
        return response;
    }
    const QJsonObject data = object.value(QStringLiteral("data")).toObject();
    if (data.isEmpty()) {
        response.kind = KRequestError::BodyCorrupted;
        response.message = QStringLiteral("data");
        return response;
    }
    const QJsonValue probeVer = data.value(QStringLiteral("ver"));
    response.version = kpellix::jsonToUInt64(probeVer);
    if (response.version == 0 || !versionFits(probeVer)) {
        response.kind = KRequestError::BodyCorrupted;
        if (versionFits(probeVer)) {
            response.message = QStringLiteral("%1 %2").arg(QStringLiteral("ver")).arg(response.version);
        } else {
            response.message = QStringLiteral("ver ") + jsonNumberText(probeVer);
            response.version = 0;
        }
        return response;
    }
    response.diffUrl = data.value(QStringLiteral("diff_url")).toString();
    response.fullUrl = data.value(QStringLiteral("full_url")).toString();
    if (response.fullUrl.isEmpty()) {
        response.kind = KRequestError::BodyCorrupted;
        response.message = QStringLiteral("full_url");
    }
    return response;
}

KPellixIdsResponse parseIdsResponse(const QVariantMap& headers, const QByteArray& body)
{
    KPellixIdsResponse response;
    response.traceId = headerText(headers, QStringLiteral("Trace-Id"));
    response.retryAfterMs = retryAfterMs(headers);
    const QJsonObject object = parseBody(body, response.kind, response.message);
    if (response.kind != KRequestError::NoError) {
        return response;
    }
    if (kpellix::jsonToInt32(object.value(QStringLiteral("code"))) != 0) {
        response.result = IdsResult::Unknown;
        response.kind = KRequestError::BodyCorrupted;
        response.message = QStringLiteral("invalid ids result");
        return response;
    }
    response.result = IdsResult::Update;
    const QJsonObject data = object.value(QStringLiteral("data")).toObject();
    if (data.isEmpty()) {
        response.kind = KRequestError::BodyCorrupted;
        response.message = QStringLiteral("data");
        return response;
    }
    const QJsonValue idsVer = data.value(QStringLiteral("ver"));
    response.version = kpellix::jsonToInt64(idsVer);
    if (response.version <= 0 || !versionFits(idsVer)) {
        response.kind = KRequestError::BodyCorrupted;
        if (versionFits(idsVer)) {
            response.message = QStringLiteral("%1 %2").arg(QStringLiteral("ver")).arg(response.version);
        } else {
            response.message = QStringLiteral("ver ") + jsonNumberText(idsVer);
            response.version = 0;
        }
        return response;
    }
    const QJsonArray ids = data.value(QStringLiteral("ids")).toArray();
    for (const QJsonValue& value : ids) {
        // Ids are unsigned on the wire; the record keeps their bit pattern in a qint64.
        const quint64 id = kpellix::jsonToUInt64(value);
        if (id != 0) {
            response.ids.append(static_cast<qint64>(id));
        }
    }
    return response;
}

KPellixConfigResponse parseConfigResponse(const QVariantMap& headers, const QByteArray& body)
{
    KPellixConfigResponse response;
    checkEtag(headers, body, response.kind, response.message);
    if (response.kind != KRequestError::NoError) {
        return response;
    }
    decodeConfigData(body, response);
    return response;
}

void checkEtag(const QVariantMap& headers, const QByteArray& body, int& kind, QString& message)
{
    bool found = false;
    QString digest;
    for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
        if (it.key().compare(QLatin1String("etag"), Qt::CaseInsensitive) != 0) {
            continue;
        }
        QString expected = it.value().toString();
        expected.remove(QLatin1Char(' '));
        expected.remove(QLatin1Char('"'));
        if (digest.isEmpty()) {
            digest = QString::fromLatin1(
                QCryptographicHash::hash(body, QCryptographicHash::Md5).toHex());
        }
        if (expected.compare(digest, Qt::CaseInsensitive) != 0) {
            kind = KRequestError::EtagError;
            message =
                QStringLiteral("etag not matched; expected: %1; actual: %2").arg(expected, digest);
            return;
        }
        found = true;
    }
    if (!found) {
        kind = KRequestError::EtagError;
        message = QStringLiteral("etag not found");
    }
}
