#include "console/trafficwindow.h"

#include <QJsonObject>

namespace kserver {

void TrafficWindow::record(const std::string& endpoint, int status, qint64 nowMs)
{
    const qint64 minute = nowMs / 60000;
    std::lock_guard<std::mutex> lock(m_mutex);
    Bucket& bucket = m_endpoints[endpoint][static_cast<size_t>(minute % kMinutes)];
    if (bucket.minute != minute)
        bucket = Bucket{minute, 0, 0};
    ++bucket.requests;
    if (status >= 400)
        ++bucket.errors;
}

QJsonArray TrafficWindow::snapshot(qint64 nowMs) const
{
    const qint64 now = nowMs / 60000;
    QJsonArray out;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& endpoint : m_endpoints) {
        quint64 requests = 0;
        quint64 errors = 0;
        QJsonArray perMinute;
        for (qint64 minute = now - kMinutes + 1; minute <= now; ++minute) {
            const Bucket& bucket = endpoint.second[static_cast<size_t>(minute % kMinutes)];
            const quint64 n = bucket.minute == minute ? bucket.requests : 0;
            requests += n;
            errors += bucket.minute == minute ? bucket.errors : 0;
            perMinute.append(static_cast<double>(n));
        }
        if (requests == 0)
            continue;
        out.append(QJsonObject{{QStringLiteral("endpoint"), QString::fromStdString(endpoint.first)},
                               {QStringLiteral("requests"), static_cast<double>(requests)},
                               {QStringLiteral("errors"), static_cast<double>(errors)},
                               {QStringLiteral("error_rate"),
                                static_cast<double>(errors) / static_cast<double>(requests)},
                               {QStringLiteral("per_minute"), perMinute}});
    }
    return out;
}

}  // namespace kserver
