#include "kdomainmgrimpl.h"

namespace applib {

KDomainMgrImpl::KDomainMgrImpl(std::function<khost::HostConfig()> config)
    : m_config(std::move(config))
{
}

QString KDomainMgrImpl::getDomainUrl(const QString& key)
{
    return m_config().domains.value(key).toString();
}

}  // namespace applib
