/*
 * Ties the host runtime to the application object's lifetime. The runtime opens after the
 * QCoreApplication base is built and closes before that base is destroyed, so it runs only while
 * an application object exists.
 */
#include "kcoreapplication.h"

#include <khost/hostruntime.h>
#include <khost/hostruntime_p.h>

namespace applib {

KCoreApplication::KCoreApplication(int& argc, char** argv, const QString& home)
    : QCoreApplication(argc, argv)
{
    khost::HostRuntime::open(home.isEmpty() ? khost::HostRuntime::defaultHome() : home);
}

KCoreApplication::~KCoreApplication()
{
    khost::HostRuntime::close();
}

KCoreApplication* KCoreApplication::instance()
{
    // Null when the running application is of another class.
    return qobject_cast<KCoreApplication*>(QCoreApplication::instance());
}

KDcInfoC* KCoreApplication::getDcInfo()
{
    return khost::detail::dcInfo();
}

KDomainMgr* KCoreApplication::getDomainMgr()
{
    return khost::detail::domainMgr();
}

}  // namespace applib
