// Checks a downloaded payload, or an ids answer, against the signed statements that came
// with the probe or ids answer, before anything of it is decrypted, decompressed or
// parsed. The checks run in a fixed order and the first one that fails names the
// refusal: a statement verifies with a key of the ring ("no statement", "unknown key",
// "bad signature", "malformed statement"); it names this project, the announced version
// and kind, and for a difference the stored base ("wrong project", "wrong version",
// "wrong kind", "wrong base"); the payload's digest and size ("no payload digest",
// "digest mismatch", "size mismatch"); the version is newer than the stored one
// ("rollback"); it is neither past its expiry nor older than the ring allows ("expired",
// "too old"). With several statements the one that passes is taken; when none does, the
// refusal of the one that came furthest is reported. Pure functions; any thread.
#pragma once

#include "signing/ksignedstatement.h"
#include "signing/ksigningpolicy.h"

#include <QByteArray>
#include <QJsonArray>
#include <QList>
#include <QString>

struct KStatementExpectation
{
    KSignedStatement::Kind kind = KSignedStatement::Full;
    qint64 projectId = 0;
    qint64 version = 0;        // the version the probe or ids answer announced
    qint64 base = 0;           // a difference: the stored version it must apply to
    qint64 storedVersion = 0;  // 0: none stored, nothing to roll back to
    qint64 nowMs = 0;
    // payload
    QByteArray body;
    // ids
    QByteArray filtersDigest;
    QByteArray idsDigest;
};

struct KStatementVerdict
{
    bool accepted = false;
    bool unsignedAccepted = false;  // no statement, and the ring does not require one
    QString check;                  // the refusal, empty when accepted
    QString detail;
    QString keyId;  // the key of the accepted statement
};

class KStatementCheck
{
public:
    static KStatementVerdict check(const KSigningPolicy& policy,
                                   const KStatementExpectation& expected,
                                   const QJsonArray& envelopes);
    static bool verifySignature(const QByteArray& publicKey, const QByteArray& message,
                                const QByteArray& signature);
    static QByteArray sha256Hex(const QByteArray& data);
    // The digest an ids statement names: SHA-256 of the ids in order, joined by ",".
    static QByteArray idsDigest(const QList<qint64>& ids);
};
