/*
 * Turns the raw answers to the probe, the ids request and the configuration download into response
 * records. The two JSON answers go through parseBody first, then the result code, then the "data"
 * object, and the first failed step returns the record with an error kind and message. The
 * configuration download is no plain JSON: its body is matched against the etag header and then
 * handed to decodeConfigData. A record may be partly filled when an error is set, so callers must
 * look at its kind before using the other fields.
 */
#include "protocol/kresponseparser.h"

#include "base/klog.h"
#include "base/knumberconv.h"
#include "protocol/kpayloadcodec.h"
#include "protocol/krequesterror.h"
#include "settings/ksettings.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QVariant>

#include <cmath>

namespace {

QString headerText(const QVariantMap& headers, const QString& name)
{
    return headers.value(name).toString();
}

// Outcome of reading one array element. Skip and Invalid both leave the element out of the result,
// but only Invalid is logged.
enum class IdRead
{
    Keep,
    Skip,
    Invalid
};

// One element of an ids answer. Zero and non-numbers mean "no id" and are skipped. The
// record holds ids as qint64, so only whole numbers from 1 to 2^63 - 1 are ids: a
// negative, fractional or larger number would otherwise be stored as some other id
// (2^63 and up as -1).
IdRead readId(const QJsonValue& value, qint64& id)
{
    if (!value.isDouble()) {
        return IdRead::Skip;
    }
    // The JSON parser keeps integers that fit 64 bits exact; ids above 2^53 must not go
    // through a double.
    const QVariant exact = value.toVariant();
    if (exact.userType() == QMetaType::LongLong || exact.userType() == QMetaType::Int) {
        id = exact.toLongLong();
        return id > 0 ? IdRead::Keep : id == 0 ? IdRead::Skip : IdRead::Invalid;
    }
    const double number = value.toDouble();
    if (number == 0) {
        return IdRead::Skip;
    }
    // The range test has to come before the cast below, because converting a double outside the
    // qint64 range is undefined in C++. 1.5 fails the trunc test, -3 the sign test and 2^63 the
    // last one.
    if (!std::isfinite(number) || number < 0 || std::trunc(number) != number ||
        number >= 9223372036854775808.0) {
        return IdRead::Invalid;
    }
    id = static_cast<qint64>(number);
    return IdRead::Keep;
}

}  // namespace

// Invalid JSON, a top-level array and an empty object all end up as an empty object here and count
// as corrupted. On success kind and message are not touched, so the callers' test for NoError
// relies on the record starting out with that kind.
QJsonObject parseBody(const QByteArray& body, int& kind, QString& message)
{
    QJsonObject object = QJsonDocument::fromJson(body).object();
    if (object.isEmpty()) {
        kind = KRequestError::BodyCorrupted;
        message = QStringLiteral("repsonse body corrupted");
    }
    return object;
}

// Converts the delay from seconds to milliseconds: " 30 " gives 30000. A missing header or text
// that is not a whole number, such as "1.5", gives 0, the same as no delay.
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

// Text of a number as JSON writes it, for error messages. A QJsonDocument takes only an array or
// object at its top level, so the value is wrapped and the brackets are cut off again: "[5]"
// becomes "5".
QString jsonNumberText(const QJsonValue& value)
{
    return QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact))
        .mid(1)
        .chopped(1);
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
    // No update is a success without "data": the remaining fields keep their defaults and the kind
    // stays NoError.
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
    // Two cases share this branch. A version of 0 is reported as "ver 0"; one too large for qint64
    // is reported with the number from the JSON, and the field is reset to 0 so that no unusable
    // version leaves the parser.
    if (response.version == 0 || !versionFits(probeVer)) {
        response.kind = KRequestError::BodyCorrupted;
        if (versionFits(probeVer)) {
            response.message =
                QStringLiteral("%1 %2").arg(QStringLiteral("ver")).arg(response.version);
        } else {
            response.message = QStringLiteral("ver ") + jsonNumberText(probeVer);
            response.version = 0;
        }
        return response;
    }
    response.diffUrl = data.value(QStringLiteral("diff_url")).toString();
    response.fullUrl = data.value(QStringLiteral("full_url")).toString();
    response.statements = data.value(QStringLiteral("statements")).toArray();
    // Only the full URL is mandatory; a missing diff_url or statements just leaves that field
    // empty. The version and the other fields are already set when this error is reported.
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
    // Read before the body is judged, so the server's delay reaches the caller even with a
    // corrupted body or a refused result.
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
    // The version is read as signed here, unlike in the probe, so negative values are refused
    // along with 0.
    if (response.version <= 0 || !versionFits(idsVer)) {
        response.kind = KRequestError::BodyCorrupted;
        if (versionFits(idsVer)) {
            response.message =
                QStringLiteral("%1 %2").arg(QStringLiteral("ver")).arg(response.version);
        } else {
            response.message = QStringLiteral("ver ") + jsonNumberText(idsVer);
            response.version = 0;
        }
        return response;
    }
    // A missing or empty "ids" gives an empty list and still counts as success. Kept ids stay in
    // the order sent, duplicates included.
    const QJsonArray ids = data.value(QStringLiteral("ids")).toArray();
    for (const QJsonValue& value : ids) {
        qint64 id = 0;
        switch (readId(value, id)) {
            case IdRead::Keep:
                response.ids.append(id);
                break;
            case IdRead::Skip:
                break;
            // One bad id costs only itself; the rest of the answer stays usable.
            case IdRead::Invalid:
                KLOG_WARN("parseIdsResponse",
                          QStringLiteral("id %1 is not a whole number from 1 to 2^63 - 1, skipped")
                              .arg(QString::number(value.toDouble(), 'g', 17)));
                break;
        }
    }
    return response;
}

KPellixConfigResponse parseConfigResponse(const QVariantMap& headers, const QByteArray& body)
{
    KPellixConfigResponse response;
    // The digest covers the body as received, so this check must run before decryption and
    // decompression.
    checkEtag(headers, body, response.kind, response.message);
    if (response.kind != KRequestError::NoError) {
        return response;
    }
    decodeConfigData(body, response, maxDocumentBytes());
    return response;
}

void checkEtag(const QVariantMap& headers, const QByteArray& body, int& kind, QString& message)
{
    bool found = false;
    QString digest;
    // Header names arrive as the server spelled them, so the map is walked and compared without
    // case instead of looked up. If several spellings of the name are present, each value has to
    // match, and the first mismatch ends the check.
    for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
        if (it.key().compare(QLatin1String("etag"), Qt::CaseInsensitive) != 0) {
            continue;
        }
        QString expected = it.value().toString();
        expected.remove(QLatin1Char(' '));
        expected.remove(QLatin1Char('"'));
        // Hashed at the first etag found and reused for later ones; without such a header the body
        // is never hashed.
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
