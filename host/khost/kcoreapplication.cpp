#include <applib/kcoreapplication.h>

#include <hostapi/khostregistry.h>
#include <khost/hostruntime.h>

#include <new>

namespace applib {

struct KCoreApplication::Runtime
{
    khost::HostRuntime runtime;
};

KCoreApplication::KCoreApplication(int& argc, char** argv, const QString& home)
    : QCoreApplication(argc, argv), m_runtime(new Runtime)
{
    m_runtime->runtime.open(home.isEmpty() ? khost::HostRuntime::defaultHome() : home);
}

KCoreApplication::~KCoreApplication()
{
    delete m_runtime;  // closes the runtime
}

bool KCoreApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return QCoreApplication::notify(receiver, event);
    } catch (const std::bad_alloc&) {
        qWarning("khost: out of memory while handling an event of %s; the event is dropped",
                 receiver ? receiver->metaObject()->className() : "an object");
        return false;
    }
}

KCoreApplication* KCoreApplication::instance()
{
    return qobject_cast<KCoreApplication*>(QCoreApplication::instance());
}

KDcInfoC* KCoreApplication::getDcInfo()
{
    const auto services = hostapi::KHostRegistry::services();
    return services ? services->dcInfo() : nullptr;
}

KDomainMgr* KCoreApplication::getDomainMgr()
{
    const auto services = hostapi::KHostRegistry::services();
    return services ? services->domainMgr() : nullptr;
}

}  // namespace applib
