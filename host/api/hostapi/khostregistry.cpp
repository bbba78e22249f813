/*
 * Holds the process-wide slots for the current services, store and log writer. Setting or
 * withdrawing services or a store moves the old object to a retired list, which only grows, while
 * readers get a strong reference copied under the same mutex.
 */
#include "khostregistry.h"

#include <QList>

#include <atomic>
#include <mutex>

namespace hostapi {

namespace {

struct Registry
{
    std::mutex mutex;
    QSharedPointer<KHostServices> services;
    QSharedPointer<KHostStore> store;
    // What was withdrawn, kept so that raw pointers handed out stay valid.
    QList<QSharedPointer<KHostServices>> retiredServices;
    QList<QSharedPointer<KHostStore>> retiredStores;
    // Atomic and outside the mutex, so fetching the writer for a log line never waits on a
    // registration.
    std::atomic<LogWriter> logWriter{nullptr};
};

// Never destroyed: the runtime and the library may still call in while static
// destructors run.
Registry& registry()
{
    static Registry* r = new Registry;
    return *r;
}

template <typename T>
void retire(QList<QSharedPointer<T>>& retired, const QSharedPointer<T>& object)
{
    // A runtime registers the same objects again when it reopens: keep each once.
    if (!retired.contains(object))
        retired.append(object);
}

}  // namespace

void KHostRegistry::setServices(const QSharedPointer<KHostServices>& services)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> locker(r.mutex);
    // Registering the current object again retires nothing; passing null retires it and leaves the
    // slot empty.
    if (r.services && r.services != services)
        retire(r.retiredServices, r.services);
    r.services = services;
}

void KHostRegistry::withdrawServices(const KHostServices* services)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> locker(r.mutex);
    // Matches by address: if runtime A is replaced by B, A's late withdrawal finds B here and
    // changes nothing, A having been retired by setServices().
    if (services && r.services.data() == services) {
        // Retiring comes before the reset, so the last reference is not dropped here and no
        // destructor runs under the mutex.
        retire(r.retiredServices, r.services);
        r.services.reset();
    }
}

QSharedPointer<KHostServices> KHostRegistry::services()
{
    Registry& r = registry();
    std::lock_guard<std::mutex> locker(r.mutex);
    return r.services;
}

void KHostRegistry::setStore(const QSharedPointer<KHostStore>& store)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> locker(r.mutex);
    if (r.store && r.store != store)
        retire(r.retiredStores, r.store);
    r.store = store;
}

void KHostRegistry::withdrawStore(const KHostStore* store)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> locker(r.mutex);
    if (store && r.store.data() == store) {
        retire(r.retiredStores, r.store);
        r.store.reset();
    }
}

QSharedPointer<KHostStore> KHostRegistry::store()
{
    Registry& r = registry();
    std::lock_guard<std::mutex> locker(r.mutex);
    // The returned copy is made before the lock is released, so a concurrent withdrawal cannot
    // disturb it.
    return r.store;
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
