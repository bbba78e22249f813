// Request records of the probe and the ids request, the reason of an ids request and
// the kind of a configuration download, with the texts written to logs and telemetry.
// Plain values kept in the request context.
#pragma once

#include <QString>
#include <QVariantMap>

// Like KRequestError, the enumerators are written qualified
// (IdsRequestReason::Expired, ConfigUpdateKind::Diff) and convert to int.
namespace kpellix_ids_reason {
enum IdsRequestReason : int
{
    None = 0,
    LocalDataNotFound = 1,
    VersionChanged = 2,
    FitersChanged = 3,
    MessageDriven = 4,
    Expired = 5,
};
}  // namespace kpellix_ids_reason
using IdsRequestReason = kpellix_ids_reason::IdsRequestReason;

namespace kpellix_update_kind {
enum ConfigUpdateKind : int
{
    Full = 0,
    Diff = 1,
    SupFull = 2,
    // Before a download task has chosen the kind.
    Unknown = 3,
};
}  // namespace kpellix_update_kind
using ConfigUpdateKind = kpellix_update_kind::ConfigUpdateKind;

// "None", "LocalDataNotFound", ...; "None" for any other value.
QString requestReasonText(int reason);
// "Full", "Diff", "SupFull"; "Unknown" for 3 and any other value.
QString updateKindText(int kind);
// The "X-Ratelimit-Pass" value of an ids request made for `reason`:
// LocalDataNotFound 10, FitersChanged 5, MessageDriven 15, otherwise 0.
int rateLimitPassFor(int reason);

struct KPellixProbeRequest
{
    qint64 projectId = 0;
    // Version of the stored configuration; 0 when there is none or it is not trusted.
    qint64 version = 0;
};

struct KPellixIdsRequest
{
    qint64 projectId = 0;
    // Configuration version stored with the local ids.
    qint64 localIdsVersion = 0;
    // Sent as the "ver" attribute.
    qint64 version = 0;
    IdsRequestReason reason = IdsRequestReason::None;
    // Sent as the "X-Ratelimit-Pass" header.
    int rateLimitPass = 0;
    // Client filter attributes, sent encrypted in the body.
    QVariantMap filters;
};
