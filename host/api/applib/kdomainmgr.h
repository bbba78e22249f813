// Domain manager of the host: base URLs by domain key (host.json "domains").
#pragma once

#include <hostapi/khostexport.h>

#include <QString>

namespace applib {

/// \brief Base URLs of the host by domain key (host.json "domains").
///
/// \code
/// applib::KDomainMgr* domains = applib::KCoreApplication::instance()->getDomainMgr();
/// const QString api = domains->getDomainUrl(QStringLiteral("office_config_api"));
/// \endcode
class KHOST_EXPORT KDomainMgr
{
public:
    virtual ~KDomainMgr() = default;
    // The base URL of the key; empty when the host has none.
    virtual QString getDomainUrl(const QString& key) = 0;
};

}  // namespace applib
