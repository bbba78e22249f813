/*
 * Turns the host's signing settings into a KSigningPolicy. Disabled settings give the default
 * policy, with no keys.
 */
#include "signing/ksigningpolicy.h"

#include <runlib/ksigningsettings.h>

KSigningPolicy KSigningPolicy::fromSettings(const runlib::SigningSettings& settings)
{
    KSigningPolicy policy;
    if (!settings.enabled)
        return policy;
    policy.enabled = true;
    policy.required = settings.required;
    // Zero or a negative age switches the age limit off.
    policy.maxAgeMs = settings.maxAgeMs > 0 ? settings.maxAgeMs : 0;
    policy.problems = settings.problems;
    for (auto it = settings.keys.constBegin(); it != settings.keys.constEnd(); ++it) {
        // Invalid base64 decodes to an empty array here, so the length test below also catches it.
        // Verification relies on the 32 bytes.
        const QByteArray key =
            QByteArray::fromBase64(it.value().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (key.size() == 32 && !it.key().isEmpty())
            policy.keys.insert(it.key(), key);
        else
            policy.problems.append(QStringLiteral("key %1").arg(it.key()));
    }
    return policy;
}

KSigningPolicy KSigningPolicy::current()
{
    return fromSettings(runlib::signingSettings());
}
