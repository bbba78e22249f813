/*
 * Decides whether a payload or ids answer is covered by one of its signed statements. check() goes
 * through the envelopes: it finds the key, verifies the signature over the raw statement bytes,
 * parses them and hands the result to checkStatement(), which compares it with the expectation.
 * Each step yields an Outcome whose Stage tells how far the envelope got. The first envelope to
 * pass ends the loop; otherwise the furthest refusal becomes the verdict. No state is kept between
 * calls.
 */
#include "signing/kstatementcheck.h"

#include <QCryptographicHash>
#include <QJsonObject>

#include <crypto++/xed25519.h>

namespace {

// The order of the checks; a refusal further down the list says more about a statement.
enum Stage
{
    // The numeric order matters: check() compares stages with >=. A new stage must sit where its
    // test runs, before Passed.
    NoStatement,
    UnknownKey,
    BadSignature,
    Malformed,
    WrongProject,
    WrongVersion,
    WrongKind,
    WrongBase,
    NoDigest,
    DigestMismatch,
    SizeMismatch,
    Rollback,
    Expired,
    TooOld,
    Passed
};

const char* stageText(Stage stage)
{
    switch (stage) {
        case NoStatement:
            return "no statement";
        case UnknownKey:
            return "unknown key";
        case BadSignature:
            return "bad signature";
        case Malformed:
            return "malformed statement";
        case WrongProject:
            return "wrong project";
        case WrongVersion:
            return "wrong version";
        case WrongKind:
            return "wrong kind";
        case WrongBase:
            return "wrong base";
        case NoDigest:
            return "no payload digest";
        case DigestMismatch:
            return "digest mismatch";
        case SizeMismatch:
            return "size mismatch";
        case Rollback:
            return "rollback";
        case Expired:
            return "expired";
        case TooOld:
            return "too old";
        // Passed has no refusal text. With no default label, compilers that warn about switches
        // can report a stage left out here.
        case Passed:
            break;
    }
    return "";
}

const char* kindText(KSignedStatement::Kind kind)
{
    switch (kind) {
        case KSignedStatement::Full:
            return "full";
        case KSignedStatement::Diff:
            return "diff";
        case KSignedStatement::Ids:
            return "ids";
    }
    return "";
}

struct Outcome
{
    Stage stage = NoStatement;
    QString detail;
};

// Expects a statement whose signature has already been verified. The tests must run in the order
// of Stage, or the refusal reported for several envelopes would no longer be the one that came
// furthest.
Outcome checkStatement(const KSignedStatement& s, const KStatementExpectation& e,
                       const KSigningPolicy& policy)
{
    if (s.projectId != e.projectId)
        return {WrongProject,
                QStringLiteral("statement %1, this %2").arg(s.projectId).arg(e.projectId)};
    if (s.version != e.version)
        return {WrongVersion,
                QStringLiteral("statement %1, announced %2").arg(s.version).arg(e.version)};
    if (s.kind != e.kind)
        return {WrongKind,
                QStringLiteral("statement %1, download %2")
                    .arg(QLatin1String(kindText(s.kind)), QLatin1String(kindText(e.kind)))};
    if (e.kind == KSignedStatement::Diff && s.base != e.base)
        return {WrongBase, QStringLiteral("statement %1, stored %2").arg(s.base).arg(e.base)};
    // An ids statement carries no payload digest, so the two digests computed by the caller are
    // compared instead of the body.
    if (e.kind == KSignedStatement::Ids) {
        if (s.filters != e.filtersDigest || s.ids != e.idsDigest)
            return {DigestMismatch, QStringLiteral("ids or filters differ")};
    } else {
        // parse() lets a payload statement through without a digest; this is where it is refused.
        if (s.sha256.isEmpty())
            return {NoDigest, QString()};
        const QByteArray actual = KStatementCheck::sha256Hex(e.body);
        if (s.sha256 != actual)
            return {DigestMismatch, QStringLiteral("statement %1, payload %2")
                                        .arg(QLatin1String(s.sha256), QLatin1String(actual))};
        // A negative size means the statement named none, and the digest alone decides.
        if (s.size >= 0 && s.size != e.body.size())
            return {SizeMismatch,
                    QStringLiteral("statement %1, payload %2").arg(s.size).arg(e.body.size())};
    }
    // An ids answer of the stored version is a normal answer; a payload must be newer.
    const bool rolledBack = e.kind == KSignedStatement::Ids ? s.version < e.storedVersion
                                                            : s.version <= e.storedVersion;
    // With version 7 stored, a payload of version 7 is refused and 8 passes, while an ids answer
    // of 7 passes and 6 is refused. A stored version of 0 skips the test.
    if (e.storedVersion > 0 && rolledBack)
        return {Rollback,
                QStringLiteral("statement %1, stored %2").arg(s.version).arg(e.storedVersion)};
    // The expiry moment itself still passes; refusal starts one millisecond later.
    if (s.expiresAtMs > 0 && e.nowMs > s.expiresAtMs)
        return {Expired, QStringLiteral("expired %1 ms ago").arg(e.nowMs - s.expiresAtMs)};
    // With a limit of 60000 ms, a statement signed 61500 ms ago is refused as "signed 61 s ago",
    // the division dropping the rest.
    if (policy.maxAgeMs > 0 && e.nowMs - s.signedAtMs > policy.maxAgeMs)
        return {TooOld, QStringLiteral("signed %1 s ago").arg((e.nowMs - s.signedAtMs) / 1000)};
    return {Passed, QString()};
}

}  // namespace

QByteArray KStatementCheck::sha256Hex(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

// The ids 3, 14, 15 are hashed as the text "3,14,15". Order and duplicates change the digest, so
// the list must be passed as received, not sorted.
QByteArray KStatementCheck::idsDigest(const QList<qint64>& ids)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (int i = 0; i < ids.size(); ++i) {
        if (i > 0)
            hash.addData(QByteArrayLiteral(","));
        hash.addData(QByteArray::number(ids.at(i)));
    }
    return hash.result().toHex();
}

bool KStatementCheck::verifySignature(const QByteArray& publicKey, const QByteArray& message,
                                      const QByteArray& signature)
{
    // The verifier takes a bare key pointer without a length, so a shorter array would be read
    // past its end.
    if (publicKey.size() != 32 || signature.size() != 64)
        return false;
    try {
        CryptoPP::ed25519Verifier verifier(
            reinterpret_cast<const CryptoPP::byte*>(publicKey.constData()));
        return verifier.VerifyMessage(
            reinterpret_cast<const CryptoPP::byte*>(message.constData()),
            static_cast<size_t>(message.size()),
            reinterpret_cast<const CryptoPP::byte*>(signature.constData()),
            static_cast<size_t>(signature.size()));
    } catch (const CryptoPP::Exception&) {
        return false;
    }
}

// policy.enabled is not consulted here, so the caller has to test it first: a default policy
// requires a statement and would refuse an empty list.
KStatementVerdict KStatementCheck::check(const KSigningPolicy& policy,
                                         const KStatementExpectation& expected,
                                         const QJsonArray& envelopes)
{
    KStatementVerdict verdict;
    if (envelopes.isEmpty()) {
        // Only an empty list can be accepted unsigned. Once there are envelopes, one of them must
        // pass, even when the policy does not require statements.
        if (!policy.required) {
            verdict.accepted = true;
            verdict.unsignedAccepted = true;
            return verdict;
        }
        verdict.check = QLatin1String(stageText(NoStatement));
        return verdict;
    }
    Outcome best;
    for (const QJsonValue& value : envelopes) {
        const QJsonObject envelope = value.toObject();
        const QString keyId = envelope.value(QStringLiteral("key")).toString();
        Outcome outcome;
        const auto key = policy.keys.constFind(keyId);
        // An envelope without a "key" member looks up an empty id, which fromSettings() never puts
        // in the ring, so it ends here too.
        if (key == policy.keys.constEnd()) {
            outcome = {UnknownKey, keyId};
        } else {
            const QByteArray statement = QByteArray::fromBase64(
                envelope.value(QStringLiteral("statement")).toString().toLatin1());
            const QByteArray signature = QByteArray::fromBase64(
                envelope.value(QStringLiteral("signature")).toString().toLatin1());
            KSignedStatement parsed;
            QString error;
            // The signature comes first, so only bytes signed by a key of the ring reach the JSON
            // parser.
            if (!verifySignature(*key, statement, signature))
                outcome = {BadSignature, keyId};
            else if (!KSignedStatement::parse(statement, parsed, error))
                outcome = {Malformed, error};
            else
                outcome = checkStatement(parsed, expected, policy);
        }
        if (outcome.stage == Passed) {
            verdict.accepted = true;
            verdict.keyId = keyId;
            return verdict;
        }
        // An unknown key followed by an expired statement reports "expired", in either order. On a
        // tie the later envelope replaces the earlier one.
        if (outcome.stage >= best.stage)
            best = outcome;
    }
    verdict.check = QLatin1String(stageText(best.stage));
    verdict.detail = best.detail;
    return verdict;
}
