/*
 * Translates the plain int codes of request reasons and update kinds into text, and a reason into
 * its rate-limit number. The switches are independent, so a new reason has to be added to both
 * requestReasonText() and rateLimitPassFor(); otherwise it falls to "None" and 0.
 */
#include "protocol/krequests.h"

QString requestReasonText(int reason)
{
    switch (reason) {
        case IdsRequestReason::LocalDataNotFound:
            return QStringLiteral("LocalDataNotFound");
        case IdsRequestReason::VersionChanged:
            return QStringLiteral("VersionChanged");
        case IdsRequestReason::FitersChanged:
            return QStringLiteral("FitersChanged");
        case IdsRequestReason::MessageDriven:
            return QStringLiteral("MessageDriven");
        case IdsRequestReason::Expired:
            return QStringLiteral("Expired");
        default:
            return QStringLiteral("None");
    }
}

QString updateKindText(int kind)
{
    switch (kind) {
        case ConfigUpdateKind::Full:
            return QStringLiteral("Full");
        case ConfigUpdateKind::Diff:
            return QStringLiteral("Diff");
        case ConfigUpdateKind::SupFull:
            return QStringLiteral("SupFull");
        default:
            return QStringLiteral("Unknown");
    }
}

// VersionChanged and Expired have no case here and get 0, the same as an unknown reason, while
// MessageDriven gets the highest number, 15.
int rateLimitPassFor(int reason)
{
    switch (reason) {
        case IdsRequestReason::LocalDataNotFound:
            return 10;
        case IdsRequestReason::FitersChanged:
            return 5;
        case IdsRequestReason::MessageDriven:
            return 15;
        default:
            return 0;
    }
}
