#include <applib/kcoreapplication.h>

#include <hostapi/khostregistry.h>
#include <khost/hostruntime.h>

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
