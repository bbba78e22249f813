// The reference host runtime as a whole: an object that opens one host home and owns
// every host service of it (store, settings location, logger configuration, data
// collection, domain manager, filter manager, shared-data objects, KOrlix). The free
// functions of runlib, applib and cfgsvc answer from the runtime that is open: open()
// registers its services with the host API's registry (hostapi/khostregistry.h) and
// close() withdraws them; with none open they answer their documented empty values.
//
// One runtime is open in a process at a time: open() on a second object while another
// one is open is refused (false, with a warning line naming the open home). Reopening
// the same object on another home is fine. The destructor closes. KCoreApplication owns
// the runtime of a host application; code that does not hold it reaches it through
// current() (on the thread that owns the runtime) or, from any thread, through the
// narrow currentConfig() / currentHome() accessors.
//
// Threads: open(), close() and destruction on the thread that owns the object (usually
// the main thread); the getters and setters from any thread.
//
// Besides what the library calls, this header is the programmatic API with which the
// host application, its tools and the tests prepare a host home and change what the
// host provides while running.
#pragma once

#include <hostapi/khostexport.h>

#include "hostconfig.h"

#include <QJsonObject>
#include <QMap>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <functional>

namespace khost {

class KccStore;

/// \brief The reference host runtime of the process: host home, store, settings, log and
/// the services the library asks of its host.
///
/// \code
/// khost::HostRuntime* runtime = khost::HostRuntime::current();
/// if (runtime && runtime->storeIsOpen())
///     qInfo() << "host home:" << khost::HostRuntime::currentHome();
/// \endcode
class KHOST_EXPORT HostRuntime
{
public:
    // A closed runtime; open() opens it.
    HostRuntime();
    // Opens the runtime on `home` at once (see open(); isOpen() tells the outcome).
    explicit HostRuntime(const QString& home);
    // Closes the runtime.
    ~HostRuntime();
    HostRuntime(const HostRuntime&) = delete;
    HostRuntime& operator=(const HostRuntime&) = delete;

    // Opens the runtime on a host home, creating the folder and its sub-folders (user
    // access only) as needed, reading host.json (an unreadable file gives a warning line
    // and defaults) and opening the store. This runtime, when open, is closed first.
    // Answers false when the store cannot be opened (the other services still work) and
    // when another runtime of this process is open (this one then stays closed).
    bool open(const QString& home);
    // Closes the runtime: waits for queued store writes, closes the store, withdraws the
    // services from the host API.
    void close();
    bool isOpen() const;

    // The runtime open in this process, or null. For the thread that owns that runtime
    // (a host application's main thread, a test); other threads use the accessors below.
    static HostRuntime* current();
    // The configuration / home of the runtime open in this process; defaults / empty
    // when none is open. Any thread.
    static HostConfig currentConfig();
    static QString currentHome();

    // Default home: $KPELLIX_HOME, else the user's data directory + "/kpellix".
    static QString defaultHome();

    // Paths of the open home; empty when closed.
    QString home() const;
    QString storeDir() const;      // <home>/kcc
    QString configDir() const;     // <home>/config
    QString logFile() const;       // <home>/logs/kpellix.log
    QString eventsFile() const;    // <home>/events.jsonl
    QString hostJsonPath() const;  // <home>/host.json

    // The current configuration and its in-process changes. Changes take effect at once;
    // saveConfig() writes host.json so that other processes see them when they open.
    HostConfig config() const;
    void setConfig(const HostConfig& config);
    bool saveConfig();
    void setDomainUrl(const QString& key, const QString& url);
    void setCapability(const QString& capability, bool supported);
    void setDistribNumber(const QString& distrib);
    void setFunctionalConfig(const QString& key, const QVariant& value);
    // Changes a project's filters (and cache filters when given) and runs the filter
    // manager's change callbacks of that project.
    void setFilters(qint64 projectId, const QVariantMap& filters);
    void setCacheFilters(qint64 projectId, const QVariantMap& filters);
    void setLogToStderr(bool on);
    void setPluginDir(const QString& dir);

    // The store of this runtime, for a host that shows it. storeIsOpen(): the last open()
    // opened it; storeOpenError(): why it did not (empty after a good open).
    bool storeIsOpen() const;
    QString storeOpenError() const;
    // Empty while the home folder and the store file are the ones open() found; otherwise
    // the line that says which was removed or replaced: what the host writes from then
    // on reaches files nobody opens again. Any thread.
    QString homeLost() const;
    // Every entry of one store, read in one read transaction. A store never written
    // reads as empty. Answers false when the store is not open or the read fails.
    bool readStore(const QString& store, QVariantMap& out) const;
    // Waits until every write handed to the store service so far has completed and its
    // callback has run.
    void waitForStoreWrites();

    // Log rotation bounds: the log file is rotated before a line would take it past
    // maxBytes; keptFiles older files (kpellix.log.1 ...) are kept. Defaults 5 MiB and 2.
    void setLogRotation(qint64 maxBytes, int keptFiles);
    // How often the filter manager was told dataWritten() since the runtime was opened.
    int filterDataWrittenCount() const;
    // The ids the library named with the last change of applicable ids (kind 2) on the
    // project's shared-data object; empty when none or closed.
    QStringList changedIds(qint64 projectId) const;

    // Observers for a host application that shows progress: called for every log line
    // (warning flag and the message as the caller passed it) and every posted event, on
    // the thread that logs or posts, after the line or event was written and with no
    // lock of the runtime held. An empty function removes the observer; a call already
    // under way may still finish after that.
    using LogObserver = std::function<void(bool warning, const QString& message)>;
    using EventObserver =
        std::function<void(const QString& name, const QMap<QString, QString>& fields)>;
    void setLogObserver(LogObserver observer);
    void setEventObserver(EventObserver observer);

    // The runtime's own store object (for the runtime's parts and in-tree tests that
    // link the runtime's static archive; its header is not installed, and libkhost.so
    // does not export it).
    KHOST_NO_EXPORT KccStore& store();
    // readStore() of the runtime open in this process, from any thread (false when none
    // is open); for the runtime's own readers.
    KHOST_NO_EXPORT static bool readOpenStore(const QString& store, QVariantMap& out);

    struct State;  // defined in hostruntime.cpp

private:
    // Shared with the services registered with the host API, which may outlive this
    // object (see hostapi/khostregistry.h).
    QSharedPointer<State> d;
};

}  // namespace khost
