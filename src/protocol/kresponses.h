// The library's copy of a network reply and the three response records that the
// updaters hand to their tasks. Plain values: built on a pool thread, copied through
// queued signals (hence the metatypes). Every record ends with the error pair
// `kind` (a KRequestError) and `message`.
#pragma once

#include "json/kjsonindex.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QVariantMap>

class INetworkReply;

// Value copy of an INetworkReply, made on the module thread during the reply callback.
struct KPellixNetworkReply
{
    KPellixNetworkReply() = default;
    // A null reply keeps the defaults.
    explicit KPellixNetworkReply(const INetworkReply* reply);

    bool hasNetworkError() const { return networkError != 0; }
    bool isHttpError() const { return statusCode != 200; }
    bool isTooManyRequests() const { return statusCode == 429; }

    int statusCode = 200;
    int networkError = 0;
    QString remoteAddress;
    QVariantMap headers;
    QByteArray body;
};

// Results of the probe and of the ids request. Like KRequestError, the enumerators are
// written qualified (ProbeResult::Update, IdsResult::Update) and convert to int.
namespace kpellix_probe_result {
enum ProbeResult : int
{
    Update = 0,
    NoUpdate = 1110,
    Unknown = 1111
};
}  // namespace kpellix_probe_result
using ProbeResult = kpellix_probe_result::ProbeResult;

namespace kpellix_ids_result {
enum IdsResult : int
{
    Update = 0,
    Unknown = 1
};
}  // namespace kpellix_ids_result
using IdsResult = kpellix_ids_result::IdsResult;

// "Update", "NoUpdate"; "Unknown" for any other value.
QString probeResultText(int result);
// "Update"; "Unknown" for any other value.
QString idsResultText(int result);

struct KPellixProbeResponse
{
    QString traceId;
    int result = ProbeResult::Unknown;
    quint64 version = 0;
    QString fullUrl;
    QString diffUrl;
    // Signed statements of the payloads the answer names ("statements" of "data"),
    // read only by the signature check.
    QJsonArray statements;
    QString remoteAddress;
    int kind = 0;
    QString message;
};

struct KPellixIdsResponse
{
    int retryAfterMs = 0;
    QString traceId;
    int result = IdsResult::Unknown;
    qint64 version = 0;
    QList<qint64> ids;
    // Filled from the local ids cache instead of a reply.
    bool fromCache = false;
    // The answering server's address (empty for an answer from the cache).
    QString remoteAddress;
    int kind = 0;
    QString message;
};

struct KPellixConfigResponse
{
    QString remoteAddress;
    // The decoded document: an index over its text, a non-empty top-level object.
    KJsonIndex data;
    int kind = 0;
    QString message;
};

Q_DECLARE_METATYPE(KPellixProbeResponse)
Q_DECLARE_METATYPE(KPellixIdsResponse)
Q_DECLARE_METATYPE(KPellixConfigResponse)

// Registers the three records under their names ("KPellixProbeResponse", ...) for
// queued connections. Any thread; the registration happens once.
void registerResponseMetaTypes();
