#include "signing/ksigningpolicy.h"

#include <cfgsvc/cfgsvc.h>

#include <QVariantMap>

#include <cmath>

KSigningPolicy KSigningPolicy::fromVariant(const QVariant& value)
{
    KSigningPolicy policy;
    if (value.userType() != QMetaType::QVariantMap)
        return policy;
    const QVariantMap map = value.toMap();
    policy.enabled = true;
    // Anything but an explicit false keeps the safe setting.
    const QVariant required = map.value(QStringLiteral("required"));
    policy.required = !(required.userType() == QMetaType::Bool && !required.toBool());
    if (map.contains(QStringLiteral("maxAgeSeconds"))) {
        bool ok = false;
        const double seconds = map.value(QStringLiteral("maxAgeSeconds")).toDouble(&ok);
        if (ok && std::isfinite(seconds) && seconds > 0 && seconds < 1e12)
            policy.maxAgeMs = static_cast<qint64>(seconds * 1000);
        else
            policy.problems.append(QStringLiteral("maxAgeSeconds"));
    }
    const QVariantMap keys = map.value(QStringLiteral("keys")).toMap();
    for (auto it = keys.constBegin(); it != keys.constEnd(); ++it) {
        const QByteArray key = QByteArray::fromBase64(it.value().toString().toLatin1(),
                                                      QByteArray::AbortOnBase64DecodingErrors);
        if (key.size() == 32 && !it.key().isEmpty())
            policy.keys.insert(it.key(), key);
        else
            policy.problems.append(QStringLiteral("key %1").arg(it.key()));
    }
    return policy;
}

KSigningPolicy KSigningPolicy::current()
{
    return fromVariant(
        cfgsvc::functionalConfig(QStringLiteral("Pellix/Signing"), cfgsvc::FunctionalOptions()));
}
