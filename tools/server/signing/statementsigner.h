// Signed statements of the service: for every payload it hands out (a full document, or
// a difference with its base) and for every ids answer, a small JSON statement of what
// it is, signed with each configured key. A statement travels as an envelope
//   {"key": <key id>, "statement": <base64 of the statement bytes>,
//    "signature": <base64 of the Ed25519 signature over those bytes>}
// in the "statements" array inside "data" of the probe or ids answer; clients that do not
// check signatures never read that member. The statement bytes are compact JSON:
//   payload: {"base":"<v>"(diff only),"expires":<ms>,"kind":"full"|"diff",
//             "project":"<id>","sha256":"<hex>","signed":<ms>,"size":<n>,"ver":"<v>"}
//   ids:     {"expires":<ms>,"filters":"<hex>","ids":"<hex>","kind":"ids",
//             "project":"<id>","signed":<ms>,"ver":"<v>"}
// (64-bit numbers as decimal texts, times in ms since the epoch, "expires" 0 = none).
// Thread-safe once loaded: payload statements are kept per payload and signed again
// when half of their validity has passed.
#pragma once

#include "signingkey.h"

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QList>
#include <QStringList>

#include <functional>
#include <mutex>
#include <tuple>

namespace kserver {

class StatementSigner
{
public:
    // Loads every private key file; no files is a signer that signs nothing.
    bool load(const QStringList& keyFiles, QString& error);
    bool isEmpty() const { return m_keys.isEmpty(); }
    QStringList keyIds() const;

    // Signing time: a fixed one (ms since the epoch, for reproducible exports) or 0 for
    // the clock. Validity in seconds: 0 = statements without expiry.
    void setSigningTime(qint64 ms) { m_fixedTime = ms; }
    void setValiditySeconds(qint64 seconds) { m_validitySeconds = seconds; }

    // Envelopes for the payload `body` of version `version` (base 0: the full document).
    QJsonArray payloadStatements(qint64 projectId, qint64 version, qint64 base,
                                 const QByteArray& body) const;
    // Envelopes for an ids answer: the filters as the service read them (compact JSON of
    // the object) and the ids in answer order.
    QJsonArray idsStatements(qint64 projectId, qint64 version, const QByteArray& filtersJson,
                             const QList<qint64>& ids) const;

    // The digests the ids statement names, as a client computes them too.
    static QByteArray sha256Hex(const QByteArray& data);
    static QByteArray idsDigest(const QList<qint64>& ids);

private:
    QJsonArray sign(const QByteArray& statement) const;
    qint64 now() const;
    qint64 expiresAt(qint64 signedAt) const;

    QList<SigningKey> m_keys;
    qint64 m_fixedTime = 0;
    qint64 m_validitySeconds = 0;

    struct Cached
    {
        QByteArray etag;  // the statements are those of exactly this body
        qint64 signedAt = 0;
        QJsonArray envelopes;
    };
    mutable std::mutex m_mutex;
    mutable QHash<QString, Cached> m_cache;
};

}  // namespace kserver
