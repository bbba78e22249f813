// The host's key ring for signed configuration: the Ed25519 public keys the library
// trusts, by key id, and what it asks of a statement. The library reads it here before
// each check, so a host that provides its own runtime configures signing in one place.
#pragma once

#include <hostapi/khostexport.h>

#include <QMap>
#include <QString>
#include <QStringList>

namespace runlib {

/// \brief The host's key ring for signed configuration and what a statement must meet.
///
/// \code
/// const runlib::SigningSettings ring = runlib::signingSettings();
/// if (ring.enabled && !ring.keys.contains(statementKeyId))
///     return refuse(QStringLiteral("unknown key id"));
/// \endcode
struct SigningSettings
{
    // False: the host configured no key ring, and nothing is checked.
    bool enabled = false;
    // Key id -> the 32-byte public key in base64, as the host configured it; the library
    // decodes them and leaves out (and names) those that are not keys.
    QMap<QString, QString> keys;
    // False: data without any statement is accepted with a warning (a bad statement never).
    bool required = true;
    qint64 maxAgeMs = 0;   // 0: a statement of any age
    QStringList problems;  // settings the host could not read, for the log line of a refusal
};

// The key ring of the open host runtime; disabled when none is open or none is configured.
// Any thread.
KHOST_EXPORT SigningSettings signingSettings();

}  // namespace runlib
