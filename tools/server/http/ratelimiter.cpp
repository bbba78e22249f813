/*
 * Admits or refuses requests from token buckets that are refilled on demand: no timer runs, and
 * admit() first credits the time since the bucket was last updated. A client and project pair not
 * seen before starts with a full bucket.
 */
#include "http/ratelimiter.h"

#include <QElapsedTimer>

#include <algorithm>
#include <cmath>
#include <memory>

namespace kserver {

// Values that are not positive are replaced, so admit() never divides by a zero refill rate.
RateLimiter::RateLimiter(double capacity, double refillPerSecond, Clock clock)
    : m_capacity(capacity > 0 ? capacity : 1),
      m_refill(refillPerSecond > 0 ? refillPerSecond : 0.001),
      m_clock(std::move(clock))
{
    if (!m_clock) {
        auto timer = std::make_shared<QElapsedTimer>();
        timer->start();
        m_clock = [timer] { return timer->elapsed(); };
    }
}

bool RateLimiter::admit(const QString& client, qint64 projectId, int pass,
                        qint64& retryAfterSeconds)
{
    const int boundedPass = qBound(0, pass, kMaxPass);
    std::lock_guard<std::mutex> lock(m_mutex);
    const qint64 now = m_clock();
    const auto key = qMakePair(client, projectId);
    auto it = m_buckets.find(key);
    if (it == m_buckets.end())
        it = m_buckets.insert(key, Bucket{m_capacity, now});
    Bucket& bucket = it.value();
    const double elapsed = static_cast<double>(now - bucket.updatedMs) / 1000.0;
    // A clock that steps back adds nothing, and idle time cannot lift a bucket above its capacity.
    bucket.tokens = std::min(m_capacity, bucket.tokens + std::max(0.0, elapsed) * m_refill);
    bucket.updatedMs = now;
    // The 1e-9 absorbs rounding errors in the refill sums.
    if (bucket.tokens - 1.0 >= -static_cast<double>(boundedPass) - 1e-9) {
        bucket.tokens -= 1.0;
        retryAfterSeconds = 0;
        return true;
    }
    // Time until this request (with its pass) would get through.
    const double missing = -static_cast<double>(boundedPass) + 1.0 - bucket.tokens;
    // With a refill of 0.5, pass 3 and -2.5 tokens, taking one would leave -3.5, below -3. The
    // missing 0.5 tokens take 1 second.
    retryAfterSeconds = std::max<qint64>(1, static_cast<qint64>(std::ceil(missing / m_refill)));
    return false;
}

void RateLimiter::reconfigure(double capacity, double refillPerSecond)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_capacity = capacity > 0 ? capacity : 1;
    m_refill = refillPerSecond > 0 ? refillPerSecond : 0.001;
    m_buckets.clear();
}

double RateLimiter::capacity() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_capacity;
}

double RateLimiter::refillPerSecond() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_refill;
}

}  // namespace kserver
