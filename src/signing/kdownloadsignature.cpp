/*
 * Builds the callbacks that check signed statements, one for a configuration payload and one for
 * an ids answer. Each builder captures copies of the current policy and of what is known before
 * the answer arrives. The returned lambda adds the answer's own data and the clock, has
 * KStatementCheck::check judge them and passes the verdict to conclude, which yields true, or
 * false with an error kind and message. With the policy disabled both builders return a
 * default-constructed callback.
 */
#include "signing/kdownloadsignature.h"

#include "base/klog.h"
#include "protocol/krequesterror.h"
#include "protocol/krequests.h"
#include "signing/kstatementcheck.h"
#include "workflow/krequestcontext.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

namespace kpellix_signing {

namespace {

// Sets kind and message on a refusal only; on the two accepting paths they keep the caller's
// values.
bool conclude(const KSigningPolicy& policy, const KStatementVerdict& verdict, qint64 projectId,
              const char* what, int& kind, QString& message)
{
    if (verdict.unsignedAccepted) {
        KLOG_WARN_P("KStatementCheck::check", projectId,
                    QStringLiteral("unsigned %1 accepted: the key ring does not require signatures")
                        .arg(QLatin1String(what)));
        return true;
    }
    if (verdict.accepted)
        return true;
    // The body is not usable: the kind every other refusal of a payload has; the message
    // names the check.
    kind = KRequestError::BodyCorrupted;
    message = QStringLiteral("signature check failed: %1").arg(verdict.check);
    if (!verdict.detail.isEmpty())
        message += QStringLiteral(" (%1)").arg(verdict.detail);
    // The log line also names the unusable key ring entries; the message handed to the caller
    // leaves them out.
    QString line = QStringLiteral("%1 refused, %2").arg(QLatin1String(what), message);
    if (!policy.problems.isEmpty())
        line += QStringLiteral("; unusable key ring entries: %1")
                    .arg(policy.problems.join(QStringLiteral(", ")));
    KLOG_WARN_P("KStatementCheck::check", projectId, line);
    return false;
}

}  // namespace

BodyCheck downloadCheck(const KRequestContext& context, int configUpdateKind)
{
    const KSigningPolicy policy = KSigningPolicy::current();
    if (!policy.enabled)
        return BodyCheck();
    KStatementExpectation expected;
    expected.kind = configUpdateKind == ConfigUpdateKind::Diff ? KSignedStatement::Diff
                                                               : KSignedStatement::Full;
    expected.projectId = context.projectId;
    // Versions past 2^63 are no versions this service hands out; they never match.
    expected.version = context.probeResponse.version > quint64(INT64_MAX)
                           ? -1
                           : static_cast<qint64>(context.probeResponse.version);
    expected.base = context.probeRequest.version;
    expected.storedVersion = context.probeRequest.version;
    const QJsonArray envelopes = context.probeResponse.statements;
    const qint64 projectId = context.projectId;
    // The captures are copies, so the callback does not depend on context, a reference that may be
    // gone when the body arrives.
    return [policy, expected, envelopes, projectId](const QByteArray& body, int& kind,
                                                    QString& message) {
        KStatementExpectation e = expected;
        e.body = body;
        // Taken when the body is checked, not when the callback is built, so the time spent
        // waiting counts.
        e.nowMs = QDateTime::currentMSecsSinceEpoch();
        return conclude(policy, KStatementCheck::check(policy, e, envelopes), projectId, "payload",
                        kind, message);
    };
}

IdsCheck idsCheck(qint64 projectId, qint64 storedIdsVersion, const QVariantMap& filters)
{
    const KSigningPolicy policy = KSigningPolicy::current();
    if (!policy.enabled)
        return IdsCheck();
    KStatementExpectation expected;
    expected.kind = KSignedStatement::Ids;
    expected.projectId = projectId;
    expected.storedVersion = storedIdsVersion;
    // QVariantMap keeps its keys in order, so equal filters give the same compact text and the
    // same digest.
    expected.filtersDigest = KStatementCheck::sha256Hex(
        QJsonDocument(QJsonObject::fromVariantMap(filters)).toJson(QJsonDocument::Compact));
    return [policy, expected, projectId](const QByteArray& body, qint64 version,
                                         const QList<qint64>& ids, int& kind, QString& message) {
        // Captures are const in a lambda that is not mutable; the copy also starts each call from
        // the same expectation.
        KStatementExpectation e = expected;
        e.version = version;
        e.idsDigest = KStatementCheck::idsDigest(ids);
        e.nowMs = QDateTime::currentMSecsSinceEpoch();
        // These statements come with the answer itself, not from the probe. A body that does not
        // parse or lacks data.statements gives an empty array, which the check then judges.
        const QJsonArray envelopes = QJsonDocument::fromJson(body)
                                         .object()
                                         .value(QStringLiteral("data"))
                                         .toObject()
                                         .value(QStringLiteral("statements"))
                                         .toArray();
        return conclude(policy, KStatementCheck::check(policy, e, envelopes), projectId,
                        "ids answer", kind, message);
    };
}

}  // namespace kpellix_signing
