/*
 * Builds a served project's store names by adding a fixed suffix to its prefix, so project 12 gets
 * "kpx_12_data".
 */
#include "kstorenames.h"

#include "settings/ksettings.h"

namespace {

bool switchOnCached()
{
    // Function-local static: thread-safe one-time initialisation.
    static const bool on = pellixSwitchOn();
    return on;
}

QString storeName(qint64 projectId, QLatin1String suffix)
{
    const QString prefix = storePrefix(projectId);
    // Without this check an unserved project would get the bare suffix, such as "_data", as its
    // name.
    return prefix.isEmpty() ? QString() : prefix + suffix;
}

}  // namespace

QString storePrefix(qint64 projectId)
{
    // The id list is asked for on every call; only the switch state is cached.
    if (!switchOnCached() || !pellixProjectIds().contains(projectId)) {
        return QString();
    }
    return QLatin1String("kpx_") + QString::number(projectId);
}

QString dataStoreName(qint64 projectId)
{
    return storeName(projectId, QLatin1String("_data"));
}

QString idsStoreName(qint64 projectId)
{
    return storeName(projectId, QLatin1String("_ids"));
}

QString keyIndexStoreName(qint64 projectId)
{
    return storeName(projectId, QLatin1String("_id_key"));
}
