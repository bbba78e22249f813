#include "knumberconv.h"

#include <QJsonValue>
#include <cmath>
#include <limits>

namespace kpellix {

namespace {

template <typename T>
T truncSaturating(double value)
{
    if (std::isnan(value)) {
        return 0;
    }
    const double truncated = std::trunc(value);
    // The bounds are compared as doubles: max() of a 64-bit type is not representable,
    // but 2^63 (or 2^64) is, and anything at or above it saturates.
    constexpr double upper = static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
    constexpr double lower = static_cast<double>(std::numeric_limits<T>::min());
    if (truncated >= upper) {
        return std::numeric_limits<T>::max();
    }
    if (truncated <= lower) {
        return std::numeric_limits<T>::min();
    }
    return static_cast<T>(truncated);
}

}  // namespace

qint32 truncToInt32(double value)
{
    return truncSaturating<qint32>(value);
}

qint64 truncToInt64(double value)
{
    return truncSaturating<qint64>(value);
}

quint64 truncToUInt64(double value)
{
    return truncSaturating<quint64>(value);
}

qint32 jsonToInt32(const QJsonValue& value)
{
    return truncToInt32(value.toDouble(0.0));
}

qint64 jsonToInt64(const QJsonValue& value)
{
    return truncToInt64(value.toDouble(0.0));
}

quint64 jsonToUInt64(const QJsonValue& value)
{
    return truncToUInt64(value.toDouble(0.0));
}

qint32 saturatingMul32(qint64 a, qint64 b)
{
    const qint64 product = saturatingMul64(a, b);
    if (product > std::numeric_limits<qint32>::max()) {
        return std::numeric_limits<qint32>::max();
    }
    if (product < std::numeric_limits<qint32>::min()) {
        return std::numeric_limits<qint32>::min();
    }
    return static_cast<qint32>(product);
}

qint64 saturatingMul64(qint64 a, qint64 b)
{
    qint64 product = 0;
    if (__builtin_mul_overflow(a, b, &product)) {
        return ((a < 0) != (b < 0)) ? std::numeric_limits<qint64>::min()
                                    : std::numeric_limits<qint64>::max();
    }
    return product;
}

}  // namespace kpellix
