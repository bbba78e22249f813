// Domain manager of the reference host: answers from the domains of the runtime's
// current configuration (host.json "domains" and in-process changes), without trailing
// slashes.
#pragma once

#include "kdomainmgr.h"

namespace applib {

class KDomainMgrImpl : public KDomainMgr
{
public:
    QString getDomainUrl(const QString& key) override;
};

}  // namespace applib
