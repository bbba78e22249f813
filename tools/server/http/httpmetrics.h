// Counters of the answered requests (by endpoint and status), their latency histograms,
// and gauges read when scraped, written out in the Prometheus text format. record() is
// called on the event loops, text() on any thread; both are thread-safe.
#pragma once

#include <QByteArray>
#include <QString>

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kserver {

class HttpMetrics
{
public:
    static constexpr std::array<double, 12> kBuckets = {
        0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.5, 2.5};

    void record(const std::string& endpoint, int status, double seconds);
    void notePublish() { m_publishes.fetch_add(1); }
    // A value sampled at each scrape (open streams, cache bytes...).
    void addGauge(const std::string& name, const std::string& help, std::function<double()> read);
    QByteArray text() const;

private:
    struct Histogram
    {
        std::array<quint64, kBuckets.size()> buckets{};
        quint64 count = 0;
        double sum = 0;
    };
    struct Gauge
    {
        std::string name;
        std::string help;
        std::function<double()> read;
    };
    mutable std::mutex m_mutex;
    std::map<std::pair<std::string, int>, quint64> m_requests;
    std::map<std::string, Histogram> m_latency;
    std::vector<Gauge> m_gauges;
    std::atomic<quint64> m_publishes{0};
};

}  // namespace kserver
