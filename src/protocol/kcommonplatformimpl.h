// Platform information of the client: product, device kind, operating system and the
// per-build values (skv attribute, payload cipher key and IV). The common form knows
// only the product; a platform form fills in the rest. Stateless, usable from any thread.
#pragma once

#include <QString>

class KCommonPlatformImpl
{
public:
    virtual ~KCommonPlatformImpl();

    // "<productCode>-<deviceType>".
    virtual QString clientType() const;
    virtual QString skv() const;
    virtual QString cipherKey() const;
    virtual QString cipherIv() const;
    virtual QString osName() const;
    // The cached i18n switch of the settings.
    virtual bool i18nEnabled() const;
    virtual QString deviceType() const;
    virtual QString productCode() const;
};
