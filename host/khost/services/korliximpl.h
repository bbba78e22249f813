// The reference runtime's KOrlix: reads a module's value, attrs and md5 from the
// project's data store ("kpx_<pid>_data"), cached per project. Only the modules on the
// ids list in force for this client (KTargetedIds) have data: the others answer null as
// absent modules do, so that a subscription sees a module that the filters or a new ids
// answer take away (or bring) as a change. One object per process. Thread-safe.
#pragma once

#include <applib/korlix.h>

#include <khost/services/ktargetedids.h>

#include <QHash>
#include <mutex>

namespace applib {

class KOrlixImpl final : public KOrlix
{
public:
    QSharedPointer<KOrlixData> getData(qint64 projectId, qint64 mid) override;
    void clearCache(qint64 projectId) override;
    void clearAll() override;

private:
    std::mutex m_mutex;
    QHash<qint64, QHash<qint64, QSharedPointer<KOrlixData>>> m_cache;
    // The ids list each project's cached data was read under.
    QHash<qint64, QSharedPointer<const khost::KTargetedIds::List>> m_lists;
    // Bumped by every clear: a read that started before a clear is not cached after it.
    quint64 m_generation = 0;
};

}  // namespace applib
