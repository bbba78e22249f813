// Requests per endpoint over the last minutes, for the console: one bucket per minute and
// endpoint with the number of answers and of error answers (status 400 and above), the
// last kMinutes kept. record() on the event loops, snapshot() on any thread; thread-safe.
#pragma once

#include <QJsonArray>

#include <array>
#include <map>
#include <mutex>
#include <string>

namespace kserver {

class TrafficWindow
{
public:
    static constexpr int kMinutes = 10;

    void record(const std::string& endpoint, int status, qint64 nowMs);
    // [{"endpoint":E,"requests":N,"errors":M,"error_rate":M/N,"per_minute":[oldest..now]}]
    QJsonArray snapshot(qint64 nowMs) const;

private:
    struct Bucket
    {
        qint64 minute = -1;
        quint64 requests = 0;
        quint64 errors = 0;
    };
    mutable std::mutex m_mutex;
    std::map<std::string, std::array<Bucket, kMinutes>> m_endpoints;
};

}  // namespace kserver
