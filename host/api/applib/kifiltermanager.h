// Filter manager of the host: the client's filter attributes per project.
#pragma once

#include <hostapi/khostexport.h>

#include <QStringList>
#include <QVariantMap>
#include <functional>

namespace applib {

/// \brief The client's filter attributes per project (host.json "filters"), which select
/// what the service targets at this client.
///
/// \code
/// if (const QSharedPointer<applib::KIFilterManager> filters = applib::filterManager()) {
///     const QVariantMap mine = filters->filters(60);
///     qInfo() << mine << filters->filterMd5(mine);
/// }
/// \endcode
class KHOST_EXPORT KIFilterManager
{
public:
    virtual ~KIFilterManager() = default;
    // The filter set that keys the local ids cache (host.json "cacheFilters", falling
    // back to the project's filters).
    virtual QVariantMap cacheFilters(qint64 projectId) = 0;
    // The client filter attributes sent with the ids request (host.json "filters").
    virtual QVariantMap filters(qint64 projectId) = 0;
    // Lower-case hex MD5 of the compact JSON of the map.
    virtual QString filterMd5(const QVariantMap& filters) = 0;
    // The callback runs with the project id whenever that project's filters change.
    virtual void addFilterChangedCallback(qint64 projectId,
                                          std::function<void(qint64)> callback) = 0;
    // The id list the host holds for the project, as decimal texts.
    virtual bool cachedIds(qint64 projectId, QStringList& ids) = 0;
    // Told after a completed local-data write.
    virtual void dataWritten() = 0;
};

}  // namespace applib
