// Checked conversions of outside numbers (JSON numbers, header texts) to integers.
// A JSON number is a double; converting a double that is NaN or outside the target
// range is undefined behaviour in C++, so every reader of outside input goes through
// these helpers: they truncate toward zero like a cast would and saturate at the
// target's bounds instead (NaN gives 0).
#pragma once

#include <QtGlobal>

class QJsonValue;
class QVariant;

namespace kpellix {

qint32 truncToInt32(double value);
qint64 truncToInt64(double value);
// Negative values give 0: an unsigned quantity cannot be below zero.
quint64 truncToUInt64(double value);

// The member read as a double (0 when it is not a number) and truncated; 3.9 gives 3,
// a string gives 0.
qint32 jsonToInt32(const QJsonValue& value);
qint64 jsonToInt64(const QJsonValue& value);
quint64 jsonToUInt64(const QJsonValue& value);

// Saturating products for time arithmetic (seconds to milliseconds and the like).
qint32 saturatingMul32(qint64 a, qint64 b);
qint64 saturatingMul64(qint64 a, qint64 b);

}  // namespace kpellix
