// The registry between the host API and whatever runtime implements it. The free
// functions of runlib, applib and cfgsvc answer through it: a runtime registers its
// services when it opens a host home (and its store when the store opens) and withdraws
// them when it closes; with nothing registered the free functions answer their
// documented empty values. The API layer knows only these interfaces, never a runtime.
//
// Threads: every function may be called from any thread. services() and store() hand out
// a strong reference, so a caller may keep using it while the runtime withdraws it.
//
// Lifetime: what a runtime registered and withdrew is kept by the registry until the
// process ends, so a raw pointer the API handed out (applib::getDcInfo(), getDomainMgr(),
// runlib::kcc::service(), the KOrlix) stays valid after its runtime closed or was
// destroyed; such an object then answers its empty values.
#pragma once

#include <hostapi/khostexport.h>
#include <runlib/knetworksettings.h>
#include <runlib/ksigningsettings.h>

#include <QSharedPointer>
#include <QString>
#include <QVariant>

namespace applib {
class KDcInfoC;
class KDomainMgr;
class KIFilterManager;
class KIPellixSharedData;
class KOrlix;
}  // namespace applib

namespace hostapi {

class KHostStore;  // runlib/khoststore.h

/// \brief What an open host runtime provides to the free functions of the host API.
///
/// \code
/// if (const QSharedPointer<hostapi::KHostServices> services = hostapi::KHostRegistry::services())
///     qInfo() << "plug-ins from" << services->pluginDir();
/// \endcode
class KHOST_EXPORT KHostServices
{
public:
    virtual ~KHostServices() = default;
    virtual QSharedPointer<applib::KIFilterManager> filterManager() = 0;
    // The project's shared-data object, one per project while the runtime is open.
    virtual QSharedPointer<applib::KIPellixSharedData> sharedData(qint64 projectId) = 0;
    // Objects of the runtime's state: a pointer handed out stays valid (see Lifetime).
    virtual applib::KDcInfoC* dcInfo() = 0;
    virtual applib::KDomainMgr* domainMgr() = 0;
    virtual applib::KOrlix* orlix() = 0;
    // cfgsvc::functionalConfig; a null variant when the host has no value.
    virtual QVariant functionalConfig(const QString& key) = 0;
    // The configured plug-in folder; empty when the host configured none.
    virtual QString pluginDir() = 0;
    virtual bool supports(const QString& capability) = 0;
    virtual QString distribNumber() = 0;
    // runlib::networkSettings
    virtual runlib::NetworkSettings networkSettings() = 0;
    // runlib::signingSettings
    virtual runlib::SigningSettings signingSettings() = 0;
};

// Where KxLoggerLite's lines go.
using LogWriter = void (*)(bool warning, const QString& module, const QString& message);

/// \brief Where a runtime registers its services and its store, and where the free
/// functions of the host API find them.
///
/// \code
/// hostapi::KHostRegistry::setServices(services);             // the runtime opened
/// // ...
/// hostapi::KHostRegistry::withdrawServices(services.data());  // the runtime closes
/// \endcode
class KHOST_EXPORT KHostRegistry
{
public:
    // Registers the services of the runtime that opened; null withdraws them. Withdrawing
    // only succeeds for the services registered (a late close of an older runtime
    // leaves a newer one alone).
    static void setServices(const QSharedPointer<KHostServices>& services);
    static void withdrawServices(const KHostServices* services);
    static QSharedPointer<KHostServices> services();

    // Registers the store of the runtime that opened it; withdrawing only succeeds for
    // the store registered.
    static void setStore(const QSharedPointer<KHostStore>& store);
    static void withdrawStore(const KHostStore* store);
    static QSharedPointer<KHostStore> store();

    // Null: lines go to stderr as "<module>: <message>".
    static void setLogWriter(LogWriter writer);
    static LogWriter logWriter();

private:
    KHostRegistry() = delete;
};

}  // namespace hostapi
