/*
 * Counts requests and errors per endpoint and minute in a fixed table of atomics, without locks.
 * record() finds or claims the endpoint's slot through slotFor(), turns the minute's bucket over
 * if needed and adds to it; snapshot() walks the same slots and sums the buckets still stamped
 * with a minute of the window.
 */
#include "console/trafficwindow.h"

#include <QJsonObject>

#include <cstring>

namespace kserver {

TrafficWindow::Slot* TrafficWindow::slotFor(const char* endpoint)
{
    for (Slot& slot : m_slots) {
        const char* name = slot.name.load(std::memory_order_acquire);
        // When another thread wins the slot, the failed exchange loads the winner's name into
        // `name`, so the comparison below decides whether the slot fits or the search goes on.
        if (name == nullptr) {
            // Claim the free slot; another thread may have taken it for this or another name.
            if (slot.name.compare_exchange_strong(name, endpoint, std::memory_order_acq_rel))
                return &slot;
        }
        if (name == endpoint || std::strcmp(name, endpoint) == 0)
            return &slot;
    }
    return nullptr;
}

void TrafficWindow::record(const char* endpoint, int status, qint64 nowMs)
{
    Slot* slot = slotFor(endpoint);
    if (!slot)
        return;
    const qint64 minute = nowMs / 60000;
    // With 10 buckets, minute 1234 lands in bucket 4, which minute 1224 used before; the stamp in
    // the bucket tells the two apart.
    Bucket& bucket = slot->buckets[static_cast<size_t>(minute % kMinutes)];
    qint64 seen = bucket.minute.load(std::memory_order_acquire);
    if (seen != minute && seen < minute &&
        bucket.minute.compare_exchange_strong(seen, minute, std::memory_order_acq_rel)) {
        bucket.requests.store(0, std::memory_order_relaxed);
        bucket.errors.store(0, std::memory_order_relaxed);
    }
    if (bucket.minute.load(std::memory_order_acquire) != minute)
        return;  // a late request of a minute that has left the window
    bucket.requests.fetch_add(1, std::memory_order_relaxed);
    if (status >= 400)
        bucket.errors.fetch_add(1, std::memory_order_relaxed);
}

QJsonArray TrafficWindow::snapshot(qint64 nowMs) const
{
    const qint64 now = nowMs / 60000;
    QJsonArray out;
    for (const Slot& slot : m_slots) {
        const char* name = slot.name.load(std::memory_order_acquire);
        // Slots are claimed from the front and keep their names, so the first empty one ends the
        // list.
        if (name == nullptr)
            break;
        quint64 requests = 0;
        quint64 errors = 0;
        QJsonArray perMinute;
        for (qint64 minute = now - kMinutes + 1; minute <= now; ++minute) {
            const Bucket& bucket = slot.buckets[static_cast<size_t>(minute % kMinutes)];
            quint64 n = 0;
            // A bucket with another stamp holds an older minute's counts, so this minute is shown
            // as 0.
            if (bucket.minute.load(std::memory_order_acquire) == minute) {
                n = bucket.requests.load(std::memory_order_relaxed);
                errors += bucket.errors.load(std::memory_order_relaxed);
            }
            requests += n;
            perMinute.append(static_cast<double>(n));
        }
        // Skipping idle endpoints also keeps the error rate from dividing by zero.
        if (requests == 0)
            continue;
        out.append(QJsonObject{{QStringLiteral("endpoint"), QString::fromLatin1(name)},
                               {QStringLiteral("requests"), static_cast<double>(requests)},
                               {QStringLiteral("errors"), static_cast<double>(errors)},
                               {QStringLiteral("error_rate"),
                                static_cast<double>(errors) / static_cast<double>(requests)},
                               {QStringLiteral("per_minute"), perMinute}});
    }
    return out;
}

}  // namespace kserver
