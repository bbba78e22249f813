// Requests per endpoint over the last minutes, for the console: one bucket per minute and
// endpoint with the number of answers and of error answers (status 400 and above), the
// last kMinutes kept. record() runs on the service's event loops for every request, so it
// takes no lock: a bucket is claimed for its minute by compare-and-swap and counted with
// atomic increments (a count racing a bucket's turnover at a minute's edge may be lost,
// which a view of the last minutes can afford). Endpoints are the fixed names the metrics
// use; past kEndpoints names the rest are not counted. snapshot() on any thread.
#pragma once

#include <QJsonArray>

#include <array>
#include <atomic>
#include <string>

namespace kserver {

class TrafficWindow
{
public:
    static constexpr int kMinutes = 10;
    static constexpr int kEndpoints = 16;

    // `endpoint` must outlive the window (a string literal).
    void record(const char* endpoint, int status, qint64 nowMs);
    // [{"endpoint":E,"requests":N,"errors":M,"error_rate":M/N,"per_minute":[oldest..now]}]
    QJsonArray snapshot(qint64 nowMs) const;

private:
    struct Bucket
    {
        std::atomic<qint64> minute{-1};
        std::atomic<quint64> requests{0};
        std::atomic<quint64> errors{0};
    };
    struct Slot
    {
        std::atomic<const char*> name{nullptr};
        std::array<Bucket, kMinutes> buckets;
    };
    Slot* slotFor(const char* endpoint);
    std::array<Slot, kEndpoints> m_slots;
};

}  // namespace kserver
