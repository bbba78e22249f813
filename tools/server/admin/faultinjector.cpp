/*
 * Turns JSON fault descriptions into Fault values and keeps them in one queue per endpoint until
 * requests use them up. fromJson checks and fills a Fault without touching the queues; arm appends
 * it, take hands one use to a request and toJson lists what is left. The methods that touch
 * m_faults hold m_mutex for their whole body, so they may be called from different threads.
 */
#include "admin/faultinjector.h"

namespace kserver {

namespace {
// The position of a name is the numeric value of its Fault::Mode: "delay" is at index 2, as is
// Fault::Delay. fromJson casts the index and toJson looks the name up by it, so list and enum must
// keep the same order.
const QStringList kModes = {QStringLiteral("none"),           QStringLiteral("status"),
                            QStringLiteral("delay"),          QStringLiteral("wrong_etag"),
                            QStringLiteral("truncate"),       QStringLiteral("corrupt"),
                            QStringLiteral("malformed_json"), QStringLiteral("close")};
}

QStringList FaultInjector::endpoints()
{
    return {QStringLiteral("probe"), QStringLiteral("ids"), QStringLiteral("full"),
            QStringLiteral("diff"), QStringLiteral("push")};
}

QStringList FaultInjector::modes()
{
    return kModes.mid(1);
}

bool FaultInjector::fromJson(const QJsonObject& json, QString& endpoint, Fault& fault,
                             QString& error)
{
    endpoint = json.value(QStringLiteral("endpoint")).toString();
    if (!endpoints().contains(endpoint)) {
        error = QStringLiteral("endpoint must be one of: %1")
                    .arg(endpoints().join(QStringLiteral(", ")));
        return false;
    }
    const int mode = kModes.indexOf(json.value(QStringLiteral("mode")).toString());
    // indexOf gives -1 for an unknown name and 0 for "none", which cannot be armed.
    if (mode <= 0) {
        error = QStringLiteral("mode must be one of: %1").arg(modes().join(QStringLiteral(", ")));
        return false;
    }
    fault.mode = static_cast<Fault::Mode>(mode);
    // A push stream has no single body to cut or re-key.
    if (endpoint == QLatin1String("push") && fault.mode != Fault::Status &&
        fault.mode != Fault::Delay && fault.mode != Fault::Close) {
        error = QStringLiteral("the push endpoint supports the modes status, delay and close");
        return false;
    }
    const double count = json.value(QStringLiteral("count")).toDouble(1);
    const double status = json.value(QStringLiteral("status")).toDouble(500);
    const double delay = json.value(QStringLiteral("delay_ms")).toDouble(0);
    const double keep = json.value(QStringLiteral("keep_bytes")).toDouble(-1);
    // Absent or non-numeric fields have taken their defaults by now. Checking the doubles first
    // keeps the casts below within int; a fraction is cut, so a count of 2.7 becomes 2.
    if (!(count >= 1 && count <= 1e6) || !(status >= 100 && status <= 599) ||
        !(delay >= 0 && delay <= 600000) || !(keep >= -1 && keep <= 1e9)) {
        error = QStringLiteral(
            "count 1..1000000, status 100..599, delay_ms 0..600000, keep_bytes -1..1e9");
        return false;
    }
    fault.remaining = static_cast<int>(count);
    fault.status = static_cast<int>(status);
    fault.delayMs = static_cast<int>(delay);
    fault.keepBytes = static_cast<int>(keep);
    return true;
}

void FaultInjector::arm(const QString& endpoint, const Fault& fault)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults[endpoint].append(fault);
}

void FaultInjector::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.clear();
}

Fault FaultInjector::take(const QString& endpoint)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_faults.find(endpoint);
    // A used-up queue stays in the map as an empty list, so finding the key is not enough.
    if (it == m_faults.end() || it->isEmpty())
        return {};
    // Copied before the count drops: a fault armed with count 2 is returned with remaining 2, then
    // 1, and is then removed.
    Fault fault = it->first();
    if (--it->first().remaining <= 0)
        it->removeFirst();
    return fault;
}

QJsonArray FaultInjector::toJson() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    QJsonArray result;
    for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
        for (const Fault& f : it.value()) {
            result.append(QJsonObject{{QStringLiteral("endpoint"), it.key()},
                                      {QStringLiteral("mode"), kModes.value(f.mode)},
                                      {QStringLiteral("count"), f.remaining},
                                      {QStringLiteral("status"), f.status},
                                      {QStringLiteral("delay_ms"), f.delayMs},
                                      {QStringLiteral("keep_bytes"), f.keepBytes}});
        }
    }
    return result;
}

}  // namespace kserver
