// Finished ids answers kept per (project, version, filter set): a version never changes,
// so neither does the answer its targeting gives one filter set, and evaluating the
// rules of a large project on every request cost milliseconds. Least recently used out
// first, bounded in bytes. Thread-safe.
#pragma once

#include <QByteArray>
#include <QCache>

#include <mutex>

namespace kserver {

class IdsAnswerCache
{
public:
    explicit IdsAnswerCache(int maxBytes = 32 * 1024 * 1024) { m_cache.setMaxCost(maxBytes); }

    // `filters` in a canonical form (QJsonDocument writes object keys sorted).
    bool find(qint64 projectId, qint64 version, const QByteArray& filters, QByteArray& answer);
    void insert(qint64 projectId, qint64 version, const QByteArray& filters,
                const QByteArray& answer);

private:
    static QByteArray keyOf(qint64 projectId, qint64 version, const QByteArray& filters);
    std::mutex m_mutex;
    QCache<QByteArray, QByteArray> m_cache;
};

}  // namespace kserver
