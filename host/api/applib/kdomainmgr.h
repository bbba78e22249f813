// Domain manager of the host: base URLs by domain key (host.json "domains").
#pragma once

#include <QString>

namespace applib {

class KDomainMgr
{
public:
    virtual ~KDomainMgr() = default;
    // The base URL of the key; empty when the host has none.
    virtual QString getDomainUrl(const QString& key) = 0;
};

}  // namespace applib
