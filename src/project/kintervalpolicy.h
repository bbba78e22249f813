// The interval arithmetic of a project's request timer, kept free of clocks and timers
// so that it can be checked on its own.
#pragma once

#include <QtGlobal>

namespace kintervalpolicy {

// The timer takes a signed 32-bit millisecond count. A negative interval means "use the
// default"; anything beyond the timer's range is cut to the largest interval it takes
// (about 24.8 days), so the timer never gets a wrapped or negative value.
qint64 boundedInterval(qint64 interval, qint64 defaultInterval);

// The interval until a next request time read from the shared notify record, which
// another process, a damaged record or a clock change may have filled with any value.
// A time already past gives -1 (the default interval); a time more than `maxAhead` ahead
// (the longest interval any process of the project chooses) counts as `regularInterval`
// from now, so that such a record cannot park every process for weeks.
qint64 foreignInterval(qint64 nextRequestTime, qint64 now, qint64 regularInterval, qint64 maxAhead);

// The random start-up interval: min + ((max - min) * r) >> 32, a value in [min, max)
// (min when both are equal). Both bounds are first brought into the timer's range, and a
// maximum below the minimum is raised to the minimum, so the draw never leaves
// [min, max].
qint64 randomInterval(qint64 minInterval, qint64 maxInterval, quint32 r);

// Delay before follow-up try `attempt` (0 first) of a pushed version: `base` doubled per
// try up to four times `base`, scaled by a factor in [0.75, 1.25) drawn from `r`, so that
// the hosts a push reached at once do not all probe again at once.
qint64 pushRetryDelay(qint64 base, int attempt, quint32 r);

}  // namespace kintervalpolicy
