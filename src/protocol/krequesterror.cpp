/*
 * Maps an error kind to the name of its enumerator. The argument is a plain int, so numbers
 * outside the enumeration, such as 8 or -1, reach the default branch; a new enumerator needs its
 * own case or it also reads as Unknown.
 */
#include "protocol/krequesterror.h"

QString errorText(int kind)
{
    switch (kind) {
        case KRequestError::NoError:
            return QStringLiteral("NoError");
        case KRequestError::NetworkError:
            return QStringLiteral("NetworkError");
        case KRequestError::HttpError:
            return QStringLiteral("HttpError");
        case KRequestError::BodyCorrupted:
            return QStringLiteral("BodyCorrupted");
        case KRequestError::RequestSeralizationFailure:
            return QStringLiteral("RequestSeralizationFailure");
        case KRequestError::InvalidUrl:
            return QStringLiteral("InvalidUrl");
        case KRequestError::NetmodOperationError:
            return QStringLiteral("NetmodOperationError");
        case KRequestError::EtagError:
            return QStringLiteral("EtagError");
        default:
            return QStringLiteral("Unknown");
    }
}
