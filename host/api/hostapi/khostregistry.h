// The registry between the host API and whatever runtime implements it. The free
// functions of runlib, applib and cfgsvc answer through it: a runtime registers its
// services when it opens a host home (and its store when the store opens) and withdraws
// them when it closes; with nothing registered the free functions answer their
// documented empty values. The API layer knows only these interfaces, never a runtime.
//
// Threads: every function may be called from any thread. services() hands out a strong
// reference, so a caller may keep using it while the runtime withdraws it.
#pragma once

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

// What an open host runtime provides to the free functions.
class KHostServices
{
public:
    virtual ~KHostServices() = default;
    virtual QSharedPointer<applib::KIFilterManager> filterManager() = 0;
    // The project's shared-data object, one per project while the runtime is open.
    virtual QSharedPointer<applib::KIPellixSharedData> sharedData(qint64 projectId) = 0;
    // Objects that live for the whole process: a pointer handed out stays valid.
    virtual applib::KDcInfoC* dcInfo() = 0;
    virtual applib::KDomainMgr* domainMgr() = 0;
    virtual applib::KOrlix* orlix() = 0;
    // cfgsvc::functionalConfig; a null variant when the host has no value.
    virtual QVariant functionalConfig(const QString& key) = 0;
    // The configured plug-in folder; empty when the host configured none.
    virtual QString pluginDir() = 0;
    virtual bool supports(const QString& capability) = 0;
    virtual QString distribNumber() = 0;
};

// Where KxLoggerLite's lines go.
using LogWriter = void (*)(bool warning, const QString& module, const QString& message);

class KHostRegistry
{
public:
    // Registers the services of the runtime that opened; null withdraws them. Withdrawing
    // only succeeds for the services registered (a late close of an older runtime
    // leaves a newer one alone).
    static void setServices(const QSharedPointer<KHostServices>& services);
    static void withdrawServices(const KHostServices* services);
    static QSharedPointer<KHostServices> services();

    // The store lives for the whole process once registered; null withdraws it.
    static void setStore(KHostStore* store);
    static KHostStore* store();

    // Null: lines go to stderr as "<module>: <message>".
    static void setLogWriter(LogWriter writer);
    static LogWriter logWriter();

private:
    KHostRegistry() = delete;
};

}  // namespace hostapi
