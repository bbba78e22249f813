/*
 * Looks the key up in the current configuration; an unknown key gives an empty string.
 */
#include "kdomainmgrimpl.h"

#include <khost/hostruntime.h>

namespace applib {

QString KDomainMgrImpl::getDomainUrl(const QString& key)
{
    return khost::HostRuntime::config().domains.value(key).toString();
}

}  // namespace applib
