/*
 * Keeps running totals in memory under one mutex and turns them into a text page on demand. Each
 * recorded answer updates a counter keyed by endpoint and status and a histogram keyed by endpoint
 * alone. The page is built from those maps in a single locked pass, so its counters and histograms
 * agree with each other. Gauges store no value: their callbacks run during that pass, while the
 * publish count is an atomic outside the lock.
 */
#include "httpmetrics.h"

namespace kserver {

namespace {

// Twelve significant digits keep small bounds exact: 0.00025 prints as 0.00025, where
// std::to_string would give 0.000250 and cut a sum to six decimals.
std::string number(double value)
{
    return QByteArray::number(value, 'g', 12).toStdString();
}

}  // namespace

// Before C++17 the indexing below needs this namespace-scope definition; from C++17 on it is
// redundant.
constexpr std::array<double, 12> HttpMetrics::kBuckets;

void HttpMetrics::record(const std::string& endpoint, int status, double seconds)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_requests[{endpoint, status}];
    Histogram& h = m_latency[endpoint];
    // Buckets are cumulative, as the format demands, so there is no break at the first match. An
    // answer taking 0.003 s raises the buckets from 0.005 up to 2.5; one taking 3 s raises none
    // and shows only in the count.
    for (size_t i = 0; i < kBuckets.size(); ++i) {
        if (seconds <= kBuckets[i])
            ++h.buckets[i];
    }
    ++h.count;
    h.sum += seconds;
}

void HttpMetrics::addGauge(const std::string& name, const std::string& help,
                           std::function<double()> read)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_gauges.push_back(Gauge{name, help, std::move(read)});
}

QByteArray HttpMetrics::text() const
{
    std::string out;
    std::lock_guard<std::mutex> lock(m_mutex);
    out +=
        "# HELP kpellix_http_requests_total Requests answered, by endpoint and status.\n"
        "# TYPE kpellix_http_requests_total counter\n";
    for (const auto& entry : m_requests) {
        out += "kpellix_http_requests_total{endpoint=\"" + entry.first.first + "\",status=\"" +
               std::to_string(entry.first.second) + "\"} " + std::to_string(entry.second) + "\n";
    }
    out +=
        "# HELP kpellix_http_request_errors_total Requests answered with a status of 400 or "
        "more, by endpoint and status.\n"
        "# TYPE kpellix_http_request_errors_total counter\n";
    // Errors are filtered from the same map rather than counted separately, so both families
    // always match.
    for (const auto& entry : m_requests) {
        if (entry.first.second < 400)
            continue;
        out += "kpellix_http_request_errors_total{endpoint=\"" + entry.first.first +
               "\",status=\"" + std::to_string(entry.first.second) + "\"} " +
               std::to_string(entry.second) + "\n";
    }
    out +=
        "# HELP kpellix_http_request_duration_seconds Time from a complete request to its "
        "answer, by endpoint.\n"
        "# TYPE kpellix_http_request_duration_seconds histogram\n";
    for (const auto& entry : m_latency) {
        const std::string label = "endpoint=\"" + entry.first + "\"";
        for (size_t i = 0; i < kBuckets.size(); ++i) {
            out += "kpellix_http_request_duration_seconds_bucket{" + label + ",le=\"" +
                   number(kBuckets[i]) + "\"} " + std::to_string(entry.second.buckets[i]) + "\n";
        }
        // The +Inf bucket must equal the total count, which also covers answers slower than the
        // last bound.
        out += "kpellix_http_request_duration_seconds_bucket{" + label + ",le=\"+Inf\"} " +
               std::to_string(entry.second.count) + "\n";
        out += "kpellix_http_request_duration_seconds_sum{" + label + "} " +
               number(entry.second.sum) + "\n";
        out += "kpellix_http_request_duration_seconds_count{" + label + "} " +
               std::to_string(entry.second.count) + "\n";
    }
    out +=
        "# HELP kpellix_publishes_total Versions announced to push streams.\n"
        "# TYPE kpellix_publishes_total counter\n"
        "kpellix_publishes_total " +
        std::to_string(m_publishes.load()) + "\n";
    // Callbacks run with m_mutex held, and it is not recursive: a gauge that calls record(),
    // addGauge() or text() on this object would deadlock, and a slow one holds up record().
    for (const Gauge& gauge : m_gauges) {
        out += "# HELP " + gauge.name + " " + gauge.help + "\n# TYPE " + gauge.name + " gauge\n" +
               gauge.name + " " + number(gauge.read()) + "\n";
    }
    return QByteArray::fromStdString(out);
}

}  // namespace kserver
