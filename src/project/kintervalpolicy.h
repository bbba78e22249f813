// The interval arithmetic of a project's request timer, kept free of clocks and timers
// so that it can be checked on its own.
#pragma once

#include <QtGlobal>

namespace kintervalpolicy {

// The timer takes a signed 32-bit millisecond count. A negative interval means "use the
// default"; anything beyond the timer's range is cut to the largest interval it takes
// (about 24.8 days), so the timer never gets a wrapped or negative value.
qint64 boundedInterval(qint64 interval, qint64 defaultInterval);

// The random start-up interval: min + ((max - min) * r) >> 32, a value in [min, max)
// (min when both are equal). Both bounds are first brought into the timer's range, and a
// maximum below the minimum is raised to the minimum, so the draw never leaves
// [min, max].
qint64 randomInterval(qint64 minInterval, qint64 maxInterval, quint32 r);

}  // namespace kintervalpolicy
