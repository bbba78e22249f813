// Holder of the process-wide platform object (a KWinPlatformImpl, created on first use
// and destroyed at process exit). Its forwarding operations answer empty text, or
// false, when no object exists (after the object went at exit). Any thread.
#pragma once

#include <QString>

class KCommonPlatformImpl;

class KPlatform
{
public:
    QString clientType() const;
    QString skv() const;
    QString cipherKey() const;
    QString cipherIv() const;
    QString osName() const;
    bool i18nEnabled() const;
    QString deviceType() const;
    QString productCode() const;

    // The platform object, or null.
    const KCommonPlatformImpl* object() const;
};

// The holder; the first call creates the platform object.
const KPlatform& platform();
