// Error kinds of the three requests and their texts (log lines and telemetry).
// The enumerators live in their own namespace so that names like NoError do not clash
// with other error enumerations; write them qualified: KRequestError::BodyCorrupted.
// They convert to int, the type of every record's `kind`.
#pragma once

#include <QString>

namespace kpellix_request_error {
enum KRequestError : int
{
    NoError = 0,
    NetworkError = 1,
    HttpError = 2,
    BodyCorrupted = 3,
    RequestSeralizationFailure = 4,
    InvalidUrl = 5,
    NetmodOperationError = 6,
    EtagError = 7,
};
}  // namespace kpellix_request_error

using KRequestError = kpellix_request_error::KRequestError;

// The name of the kind; "Unknown" for any other value.
QString errorText(int kind);
