// KOrlix: the host's data source for configuration modules, a module's value, attrs
// and md5 as the host keeps them (the reference runtime reads the project's data store
// "kpx_<pid>_data" and caches per project).
#pragma once

#include <hostapi/khostexport.h>

#include <QSharedPointer>
#include <QString>

namespace applib {

/// \brief One configuration module's data as the host keeps it: value, attrs and md5.
///
/// \code
/// if (!applib::isEqualPellixDataImpl(before, after))
///     qInfo() << "module" << after->mid << "changed";
/// \endcode
class KHOST_EXPORT KOrlixData
{
public:
    qint64 projectId = 0;
    qint64 mid = 0;
    QString value;
    QString attrs;
    QString md5;
};

/// \brief The host's data source of configuration modules, cached per project.
///
/// \code
/// if (applib::KOrlix* orlix = applib::KOrlix::getInstance()) {
///     if (const QSharedPointer<applib::KOrlixData> data = orlix->getData(60, 1001))
///         qInfo() << "module 1001:" << data->value;
/// }
/// \endcode
class KHOST_EXPORT KOrlix
{
public:
    // The process's instance; null when no host runtime is open.
    static KOrlix* getInstance();

    virtual ~KOrlix() = default;
    // The module's data, from the cache or the store; null when the module has no data.
    virtual QSharedPointer<KOrlixData> getData(qint64 projectId, qint64 mid) = 0;
    // Drops the cached data of a project.
    virtual void clearCache(qint64 projectId) = 0;
    // Drops the cached data of every project (the runtime does this when it opens or
    // closes a host home).
    virtual void clearAll() = 0;
};

}  // namespace applib
