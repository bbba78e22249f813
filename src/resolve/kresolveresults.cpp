/*
 * Names the outcome codes as text and writes the declared counters of a verification block into a
 * result's data and translations. Neither function keeps state.
 */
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
        // The parameter is a plain int, so numbers outside the enum can arrive: 5 or -1 ends here.
        default:
            return QStringLiteral("UnknownError");
    }
}

void putCounters(const VerificationInfo& info, KConfigDataMap& data, ResolvedI18n& i18n)
{
    data.insert(QStringLiteral("config/mcount"), QString::number(info.moduleCount));
    data.insert(QStringLiteral("config/mgcount"), QString::number(info.moduleGroupCount));
    data.insert(QStringLiteral("config/len"), QString::number(info.totalBytes));
    // QVariantHash::insert replaces the value of a known key, so a second call overwrites these
    // counters.
    i18n.texts.insert(QStringLiteral("i18n/count"), QString::number(info.i18nCount));
    i18n.texts.insert(QStringLiteral("i18n/len"), QString::number(info.i18nTotalBytes));
}
