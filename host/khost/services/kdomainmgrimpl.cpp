#include "kdomainmgrimpl.h"

namespace applib {

KDomainMgrImpl::KDomainMgrImpl(std::function<khost::HostConfig()> config)
    : m_config(std::move(config))
{
}

QString KDomainMgrImpl::getDomainUrl(const QString& key)
{
    // The library appends "/api/..." to the base: a base written with a trailing slash
    // ("http://host:8080/", as people type it) would otherwise send "//api/...", which
    // services do not route.
    QString url = m_config().domains.value(key).toString();
    while (url.endsWith(QLatin1Char('/')))
        url.chop(1);
    return url;
}

}  // namespace applib
