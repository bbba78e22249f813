// What the host asks of signed data: the trusted Ed25519 public keys by key id, whether
// data without a statement is refused, and how old a statement may be. It comes from the
// host's functional configuration under "Pellix/Signing" (host.json "signing"):
//   {"keys": {"<key id>": "<base64 public key>", ...}, "required": true,
//    "maxAgeSeconds": 604800}
// Without that value nothing is checked. A value type; any thread.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariant>

struct KSigningPolicy
{
    bool enabled = false;
    bool required = true;
    qint64 maxAgeMs = 0;              // 0: any age
    QHash<QString, QByteArray> keys;  // key id -> 32-byte public key
    QStringList problems;             // entries that were not usable, for one log line

    // From the configuration value; a value that is no map disables checking.
    static KSigningPolicy fromVariant(const QVariant& value);
    // The host's current configuration (read on each call: a key ring may change).
    static KSigningPolicy current();
};
