#include "korliximpl.h"

#include <khost/configuration/kdatachangenotifier.h>
#include <khost/services/ktargetedids.h>
#include <runlib/kcc.h>

namespace applib {

QSharedPointer<KOrlixData> KOrlixImpl::getData(qint64 projectId, qint64 mid)
{
    // Only the items meant for this client have data; a change of the list in force
    // (new ids, other filters) drops what was cached under the old one.
    const QSharedPointer<const khost::KTargetedIds::List> targeted =
        khost::KTargetedIds::current(projectId);
    quint64 generation = 0;
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        QSharedPointer<const khost::KTargetedIds::List>& seen = m_lists[projectId];
        if (seen != targeted) {
            m_cache.remove(projectId);
            seen = targeted;
        }
        if (!targeted->contains(mid))
            return {};
        generation = m_generation;
        const auto project = m_cache.constFind(projectId);
        if (project != m_cache.constEnd()) {
            const auto it = project->constFind(mid);
            if (it != project->constEnd())
                return *it;
        }
    }
    // Read without the lock: other projects and modules need not wait for the store.
    runlib::kcc::ReadOptions options;
    options.store = QStringLiteral("kpx_%1_data").arg(projectId);
    const QString prefix = QString::number(mid);
    const QVariant md5 =
        runlib::kcc::flushRead(prefix + QStringLiteral("/md5"), QVariant(), options);
    if (!md5.isValid() || md5.isNull())
        return {};  // not cached: the module may get data later
    auto data = QSharedPointer<KOrlixData>::create();
    data->projectId = projectId;
    data->mid = mid;
    data->md5 = md5.toString();
    data->value =
        runlib::kcc::flushRead(prefix + QStringLiteral("/value"), QVariant(), options).toString();
    data->attrs =
        runlib::kcc::flushRead(prefix + QStringLiteral("/attrs"), QVariant(), options).toString();

    std::lock_guard<std::mutex> locker(m_mutex);
    if (generation != m_generation)
        return data;  // cleared meanwhile: the read may predate the change
    auto& project = m_cache[projectId];
    const auto it = project.constFind(mid);
    if (it != project.constEnd())
        return *it;  // another thread read it meanwhile: hand out one object
    project.insert(mid, data);
    return data;
}

void KOrlixImpl::clearCache(qint64 projectId)
{
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        m_cache.remove(projectId);
        m_lists.remove(projectId);
        ++m_generation;
    }
    khost::KTargetedIds::invalidate(projectId);
    khost::KDataChangeNotifier::notify(projectId);
}

void KOrlixImpl::clearAll()
{
    std::lock_guard<std::mutex> locker(m_mutex);
    m_cache.clear();
    m_lists.clear();
    ++m_generation;
    khost::KTargetedIds::invalidateAll();
}

}  // namespace applib
