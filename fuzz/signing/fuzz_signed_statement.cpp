// Feeds arbitrary bytes to the signed-statement reader and to the statement check. The
// first byte chooses the form: even, the bytes are the signed statement itself (what is
// read once a signature verified); odd, the rest is the "statements" member of a probe
// answer, checked against a key ring of one fixed public key for a full and for a
// difference download. The seeds hold statements and envelope arrays the service writes.

#include "signing/ksignedstatement.h"
#include "signing/kstatementcheck.h"

#include <QJsonDocument>
#include <cstddef>
#include <cstdint>

namespace {

KSigningPolicy fuzzPolicy()
{
    KSigningPolicy policy;
    policy.enabled = true;
    policy.required = true;
    policy.maxAgeMs = 3600 * 1000;
    // The public key the envelope seeds were signed with.
    policy.keys.insert(QStringLiteral("97fd9c81e7661299"),
                       QByteArray::fromBase64("BS/PNnCmwg1m4Y05JGKK1T09oY15BqzlG2Vvnhs2XRA="));
    return policy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray rest(reinterpret_cast<const char*>(data) + 1, static_cast<int>(size - 1));
    if ((data[0] & 1) == 0) {
        KSignedStatement statement;
        QString error;
        if (KSignedStatement::parse(rest, statement, error)) {
            // A statement that parses holds what its kind needs.
            if (statement.version <= 0 ||
                (statement.kind == KSignedStatement::Diff && statement.base <= 0))
                __builtin_trap();
        } else if (error.isEmpty()) {
            __builtin_trap();
        }
        return 0;
    }
    static const KSigningPolicy policy = fuzzPolicy();
    const QJsonArray envelopes = QJsonDocument::fromJson(rest).array();
    for (const auto kind : {KSignedStatement::Full, KSignedStatement::Diff}) {
        KStatementExpectation expected;
        expected.kind = kind;
        expected.projectId = 60;
        expected.version = 2;
        expected.base = 1;
        expected.storedVersion = 1;
        expected.nowMs = 1799000000000;
        expected.body = rest.left(64);
        const KStatementVerdict verdict = KStatementCheck::check(policy, expected, envelopes);
        // A refusal always names its check; an acceptance never does.
        if (verdict.accepted == !verdict.check.isEmpty())
            __builtin_trap();
    }
    return 0;
}
