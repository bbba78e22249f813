// The reference runtime's KOrlix: reads a module's value, attrs and md5 from the
// project's data store ("kpx_<pid>_data"), cached per project. One object per process.
// Thread-safe.
#pragma once

#include <applib/korlix.h>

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
    // Bumped by every clear: a read that started before a clear is not cached after it.
    quint64 m_generation = 0;
};

}  // namespace applib
