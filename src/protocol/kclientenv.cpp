#include "protocol/kclientenv.h"

#include "protocol/kplatform.h"
#include "settings/ksettings.h"

#include <runlib/runlib.h>

QVariantMap commonHeaders()
{
    QVariantMap headers;
    headers.insert(QStringLiteral("Client-Type"), platform().clientType());
    headers.insert(QStringLiteral("Client-Chann"), runlib::product::distribNumber());
    headers.insert(QStringLiteral("Client-Ver"), sdkVersion());
    // Asked before the mode is read, so processes without the feature never read it.
    if (runlib::kcmc::support("PellixI18nTestEnvMode")) {
        headers.insert(QStringLiteral("Env-Mode"), envMode());
    }
    return headers;
}

QVariantMap commonAttributes(qint64 version)
{
    QVariantMap attributes;
    attributes.insert(QStringLiteral("ver"), QString::number(version));
    attributes.insert(QStringLiteral("skv"), platform().skv());
    attributes.insert(QStringLiteral("client_type"), platform().osName());
    return attributes;
}

QVariantMap probeAttributes(qint64 version)
{
    QVariantMap attributes = commonAttributes(version);
    // A number, never the words true/false: the service compares it as 1 or 0.
    attributes.insert(QStringLiteral("with_i18n"), QVariant(platform().i18nEnabled() ? 1u : 0u));
    return attributes;
}
