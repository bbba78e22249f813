// Reads the verification block of a config document (full and diff forms alike).
#pragma once

#include "resolve/kresolveresults.h"

class QJsonObject;

// Parses `block` (the value of "verification"). On a malformed block sets `error` to
// VerificationInfoPraseError with its message (when several required keys fail, the
// last one is named) and returns a default VerificationInfo.
VerificationInfo parseVerificationInfo(const QJsonObject& block, ResolveError& error);
