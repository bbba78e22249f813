#include "khostregistry.h"

#include <atomic>
#include <mutex>

namespace hostapi {

namespace {

struct Registry
{
    std::mutex mutex;
    QSharedPointer<KHostServices> services;
    std::atomic<KHostStore*> store{nullptr};
    std::atomic<LogWriter> logWriter{nullptr};
};

// Never destroyed: the runtime and the library may still call in while static
// destructors run.
Registry& registry()
{
    static Registry* r = new Registry;
    return *r;
}

}  // namespace

void KHostRegistry::setServices(const QSharedPointer<KHostServices>& services)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> locker(r.mutex);
    r.services = services;
}

void KHostRegistry::withdrawServices(const KHostServices* services)
{
    Registry& r = registry();
    QSharedPointer<KHostServices> old;  // released outside the lock
    std::lock_guard<std::mutex> locker(r.mutex);
    if (r.services.data() == services)
        old.swap(r.services);
}

QSharedPointer<KHostServices> KHostRegistry::services()
{
    Registry& r = registry();
    std::lock_guard<std::mutex> locker(r.mutex);
    return r.services;
}

void KHostRegistry::setStore(KHostStore* store)
{
    registry().store.store(store);
}

KHostStore* KHostRegistry::store()
{
    return registry().store.load();
}

void KHostRegistry::setLogWriter(LogWriter writer)
{
    registry().logWriter.store(writer);
}

LogWriter KHostRegistry::logWriter()
{
    return registry().logWriter.load();
}

}  // namespace hostapi
