// What the host asks of signed data: the trusted Ed25519 public keys by key id, whether
// data without a statement is refused, and how old a statement may be. The host provides
// it through runlib::signingSettings() (the reference runtime from host.json's "signing");
// without a key ring nothing is checked. A value type; any thread.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

namespace runlib {
struct SigningSettings;
}

struct KSigningPolicy
{
    bool enabled = false;
    bool required = true;
    qint64 maxAgeMs = 0;              // 0: any age
    QHash<QString, QByteArray> keys;  // key id -> 32-byte public key
    QStringList problems;             // entries that were not usable, for one log line

    // The host's settings with the keys decoded; a key that is not 32 bytes of base64 is
    // left out and named in `problems`.
    static KSigningPolicy fromSettings(const runlib::SigningSettings& settings);
    // The host's current key ring (read on each call: it may change).
    static KSigningPolicy current();
};
