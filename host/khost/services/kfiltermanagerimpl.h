// Filter manager of the reference host: filters and cache filters per project from the
// runtime's configuration, change callbacks per project, and the id list the project
// holds in its ids store for its current filters. Thread-safe; callbacks run on the
// thread that changes the filters, with no lock held.
#pragma once

#include <applib/kifiltermanager.h>

#include <khost/hostconfig.h>

#include <QHash>
#include <QList>
#include <atomic>
#include <mutex>

namespace applib {

class KFilterManagerImpl : public KIFilterManager
{
public:
    // `config` answers the runtime's current configuration (the runtime owns it).
    explicit KFilterManagerImpl(std::function<khost::HostConfig()> config);

    QVariantMap cacheFilters(qint64 projectId) override;
    QVariantMap filters(qint64 projectId) override;
    QString filterMd5(const QVariantMap& filters) override;
    void addFilterChangedCallback(qint64 projectId, std::function<void(qint64)> callback) override;
    bool cachedIds(qint64 projectId, QStringList& ids) override;
    void dataWritten() override;

    // Runs the project's change callbacks.
    void fireFiltersChanged(qint64 projectId);
    int dataWrittenCount() const { return m_dataWritten.load(); }

    // The ids of a stored id list (a compact JSON array) as decimal texts; false when
    // the value is not one.
    static bool parseIdList(const QByteArray& list, QStringList& ids);

private:
    std::function<khost::HostConfig()> m_config;
    std::mutex m_mutex;
    QHash<qint64, QList<std::function<void(qint64)>>> m_callbacks;
    std::atomic<int> m_dataWritten{0};
};

}  // namespace applib
