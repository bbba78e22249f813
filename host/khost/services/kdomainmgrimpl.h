// Domain manager of the reference host: answers from the domains of the runtime's
// current configuration (host.json "domains" and in-process changes), without trailing
// slashes.
#pragma once

#include <applib/kdomainmgr.h>

#include <khost/hostconfig.h>

#include <functional>

namespace applib {

class KDomainMgrImpl : public KDomainMgr
{
public:
    // `config` answers the runtime's current configuration (the runtime owns it).
    explicit KDomainMgrImpl(std::function<khost::HostConfig()> config);

    QString getDomainUrl(const QString& key) override;

private:
    std::function<khost::HostConfig()> m_config;
};

}  // namespace applib
