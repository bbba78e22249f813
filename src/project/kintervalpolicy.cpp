/*
 * Stateless integer functions over millisecond values, in which the bounds of the timer intervals
 * pass through one clamp to 0..2^31-1 and the random draw comes from the caller.
 */
#include "project/kintervalpolicy.h"

#include <algorithm>
#include <limits>

namespace kintervalpolicy {

namespace {
constexpr qint64 kTimerMax = std::numeric_limits<qint32>::max();

qint64 clampToTimer(qint64 interval)
{
    return std::clamp<qint64>(interval, 0, kTimerMax);
}
}  // namespace

qint64 boundedInterval(qint64 interval, qint64 defaultInterval)
{
    if (interval < 0) {
        interval = defaultInterval;
    }
    return clampToTimer(interval);
}

qint64 foreignInterval(qint64 nextRequestTime, qint64 now, qint64 regularInterval, qint64 maxAhead)
{
    // Compared before subtracting: the earliest 64-bit time must not wrap into a huge
    // positive distance.
    if (nextRequestTime < now) {
        return -1;
    }
    const qint64 ahead = nextRequestTime - now;
    return ahead > maxAhead ? regularInterval : ahead;
}

qint64 randomInterval(qint64 minInterval, qint64 maxInterval, quint32 r)
{
    const qint64 low = clampToTimer(minInterval);
    const qint64 high = std::max(low, clampToTimer(maxInterval));
    // The span is below 2^31 and r below 2^32, so the product fits in 64 bits; bounds 1000 and
    // 3000 with r = 2^31 give 2000.
    const quint64 span = static_cast<quint64>(high - low);
    return low + static_cast<qint64>((span * r) >> 32);
}

qint64 pushRetryDelay(qint64 base, int attempt, quint32 r)
{
    // The shift stops at 2: a base of 1000 gives steps of 1000, 2000, 4000, 4000, and attempt 2
    // yields 3000 to 4999.
    const qint64 step = base << std::min(std::max(attempt, 0), 2);
    // step * (0.75 + 0.5 * r / 2^32), in integers.
    return step * 3 / 4 + ((step / 2) * qint64(r) >> 32);
}

}  // namespace kintervalpolicy
