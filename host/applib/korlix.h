// KOrlix: the host's data source for configuration modules, reading a module's value,
// attrs and md5 from the project's data store ("kpx_<pid>_data"), cached per project.
#pragma once

#include <QHash>
#include <QSharedPointer>
#include <QString>
#include <mutex>

namespace applib {

class KOrlixData
{
public:
    qint64 projectId = 0;
    qint64 mid = 0;
    QString value;
    QString attrs;
    QString md5;
};

class KOrlix
{
public:
    // The process's instance; null when no host runtime is open.
    static KOrlix* getInstance();

    // The module's data, from the cache or the store; null when the module has no data.
    QSharedPointer<KOrlixData> getData(qint64 projectId, qint64 mid);
    // Drops the cached data of a project.
    void clearCache(qint64 projectId);
    // Drops the cached data of every project (the runtime does this when it opens or
    // closes a host home).
    void clearAll();

private:
    std::mutex m_mutex;
    QHash<qint64, QHash<qint64, QSharedPointer<KOrlixData>>> m_cache;
    // Bumped by every clear: a read that started before a clear is not cached after it.
    quint64 m_generation = 0;
};

}  // namespace applib
