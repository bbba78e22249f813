#include "kresolveresults.h"

QString resolveErrorText(int code)
{
    switch (code) {
    case int(ResolveErrorCode::NoError):
        return QStringLiteral("NoError");
    case int(ResolveErrorCode::VerificationInfoPraseError):
        return QStringLiteral("VerificationInfoPraseError");
    case int(ResolveErrorCode::ConfigVerifyFailed):
        return QStringLiteral("ConfigVerifyFailed");
    case int(ResolveErrorCode::ConfigMergeFailed):
        return QStringLiteral("ConfigMergeFailed");
    case int(ResolveErrorCode::IdKeyError):
        return QStringLiteral("IdKeyError");
    default:
        return QStringLiteral("UnknownError");
    }
}
