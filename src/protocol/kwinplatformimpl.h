// The desktop platform form reported to the configuration service ("zel-pc", "Win").
// The three per-build values are kept only in scrambled form and built on every call,
// so the plain text never sits in the binary's data. Never log what they return.
#pragma once

#include "protocol/kcommonplatformimpl.h"

class KWinPlatformImpl : public KCommonPlatformImpl
{
public:
    ~KWinPlatformImpl() override;

    QString skv() const override;
    QString cipherKey() const override;
    QString cipherIv() const override;
    QString osName() const override;
    QString deviceType() const override;
};
