/*
 * Answers the host API's free functions by forwarding each call to the services currently
 * registered with the registry, or with a null result when none are. Nothing is cached here, so a
 * call made after a runtime opens or closes sees the change at once.
 */
#include "applib.h"

#include "kifiltermanager.h"
#include "kipellixshareddata.h"
#include "korlix.h"

#include <hostapi/khostregistry.h>

namespace applib {

QSharedPointer<KIFilterManager> filterManager()
{
    const auto services = hostapi::KHostRegistry::services();
    return services ? services->filterManager() : QSharedPointer<KIFilterManager>();
}

QSharedPointer<KIPellixSharedData> pellixSharedData(const QString& projectId)
{
    bool ok = false;
    const qint64 id = projectId.toLongLong(&ok);
    // Only the plain decimal form names a project ("+60", " 60" or "060" do not), so
    // that one project never gets two objects.
    if (!ok || QString::number(id) != projectId)
        return {};
    const auto services = hostapi::KHostRegistry::services();
    return services ? services->sharedData(id) : QSharedPointer<KIPellixSharedData>();
}

void clearKPellixDataCache(qint64 projectId)
{
    // The raw pointer outlives the strong reference getInstance() held, because the registry keeps
    // withdrawn services alive.
    if (KOrlix* orlix = KOrlix::getInstance())
        orlix->clearCache(projectId);
}

KOrlix* KOrlix::getInstance()
{
    const auto services = hostapi::KHostRegistry::services();
    return services ? services->orlix() : nullptr;
}

bool isEqualPellixDataImpl(const QSharedPointer<KOrlixData>& a, const QSharedPointer<KOrlixData>& b)
{
    // Past this check both pointers are non-null. Project id, mid and attrs play no part in the
    // comparison.
    if (!a || !b)
        return !a && !b;
    return a->md5 == b->md5 && a->value == b->value;
}

}  // namespace applib
