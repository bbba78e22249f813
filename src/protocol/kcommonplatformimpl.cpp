/*
 * Gives the base answers about the client, which a platform form can override one by one.
 * clientType() joins two of the other virtual methods, so overriding deviceType() or productCode()
 * changes it too.
 */
#include "protocol/kcommonplatformimpl.h"

#include "settings/ksettings.h"

KCommonPlatformImpl::~KCommonPlatformImpl() = default;

QString KCommonPlatformImpl::clientType() const
{
    return QStringLiteral("%1-%2").arg(productCode(), deviceType());
}

QString KCommonPlatformImpl::skv() const
{
    return QString();
}

QString KCommonPlatformImpl::cipherKey() const
{
    return QString();
}

QString KCommonPlatformImpl::cipherIv() const
{
    return QString();
}

QString KCommonPlatformImpl::osName() const
{
    return QString();
}

bool KCommonPlatformImpl::i18nEnabled() const
{
    // The leading :: selects the settings function; without it the method would call itself
    // endlessly.
    return ::i18nEnabled();
}

QString KCommonPlatformImpl::deviceType() const
{
    return QString();
}

QString KCommonPlatformImpl::productCode() const
{
    return QStringLiteral("zel");
}
