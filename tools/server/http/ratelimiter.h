// Token bucket per (client address, project). A bucket holds up to `capacity` tokens and
// gains `refillPerSecond` tokens per second; each request takes one token. A request
// carrying a rate-limit pass P may take its token even when that leaves the bucket in
// debt, down to -P tokens: higher P, higher priority. A refused request learns in whole
// seconds (at least 1) when one token will be back. The clock is injectable. Thread-safe.
#pragma once

#include <QHash>
#include <QPair>
#include <QString>
#include <mutex>

#include <functional>

namespace kserver {

class RateLimiter
{
public:
    using Clock = std::function<qint64()>;  // milliseconds, monotonic

    RateLimiter(double capacity, double refillPerSecond, Clock clock = {});

    // True when admitted; otherwise `retryAfterSeconds` is set.
    bool admit(const QString& client, qint64 projectId, int pass, qint64& retryAfterSeconds);
    // New limits, all buckets refilled.
    void reconfigure(double capacity, double refillPerSecond);
    double capacity() const;
    double refillPerSecond() const;

    static constexpr int kMaxPass = 1000;

private:
    struct Bucket
    {
        double tokens = 0;
        qint64 updatedMs = 0;
    };
    mutable std::mutex m_mutex;
    double m_capacity;
    double m_refill;
    Clock m_clock;
    QHash<QPair<QString, qint64>, Bucket> m_buckets;
};

}  // namespace kserver
