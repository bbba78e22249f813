// The reference host runtime as a whole: one host home per process, opened once and
// owning every host service (store, settings location, logger, data collection, domain
// manager, filter manager, shared-data objects, KOrlix). The free functions of runlib,
// applib and cfgsvc answer from the runtime that is open: open() registers its services
// with the host API's registry (hostapi/khostregistry.h) and close() withdraws them; with
// none open they answer their documented empty values.
//
// Besides what the library calls, this header is the programmatic API with which the
// host application, its tools and the tests prepare a host home and change what the
// host provides while running.
#pragma once

#include "hostconfig.h"

#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <functional>

namespace khost {

class HostRuntime
{
public:
    // Opens the runtime on a host home, creating the folder and its sub-folders (user
    // access only) as needed, reading host.json (an unreadable file gives a warning line
    // and defaults) and opening the store. An open runtime is closed first.
    // Answers false when the store cannot be opened; the other services still work.
    static bool open(const QString& home);
    // Closes the runtime: waits for queued store writes, closes the store.
    static void close();
    static bool isOpen();

    // Default home: $KPELLIX_HOME, else the user's data directory + "/kpellix".
    static QString defaultHome();

    static QString home();
    static QString storeDir();      // <home>/kcc
    static QString configDir();     // <home>/config
    static QString logFile();       // <home>/logs/kpellix.log
    static QString eventsFile();    // <home>/events.jsonl
    static QString hostJsonPath();  // <home>/host.json

    // The current configuration and its in-process changes. Changes take effect at once;
    // saveConfig() writes host.json so that other processes see them when they open.
    static HostConfig config();
    static void setConfig(const HostConfig& config);
    static bool saveConfig();
    static void setDomainUrl(const QString& key, const QString& url);
    static void setCapability(const QString& capability, bool supported);
    static void setDistribNumber(const QString& distrib);
    static void setFunctionalConfig(const QString& key, const QVariant& value);
    // Changes a project's filters (and cache filters when given) and runs the filter
    // manager's change callbacks of that project.
    static void setFilters(qint64 projectId, const QVariantMap& filters);
    static void setCacheFilters(qint64 projectId, const QVariantMap& filters);
    static void setLogToStderr(bool on);
    static void setPluginDir(const QString& dir);

    // Waits until every write handed to the store service so far has completed and its
    // callback has run.
    static void waitForStoreWrites();

    // Log rotation bounds: the log file is rotated before a line would take it past
    // maxBytes; keptFiles older files (kpellix.log.1 ...) are kept. Defaults 5 MiB and 2.
    static void setLogRotation(qint64 maxBytes, int keptFiles);
    // How often the filter manager was told dataWritten() since the runtime was opened.
    static int filterDataWrittenCount();

    // Observers for a host application that shows progress: called for every log line
    // (warning flag and the message as the caller passed it) and every posted event, on
    // the thread that logs or posts, after the line or event was written and with no
    // lock of the runtime held. An empty function removes the observer; a call already
    // under way may still finish after that.
    using LogObserver = std::function<void(bool warning, const QString& message)>;
    using EventObserver = std::function<void(const QString& name, const QMap<QString, QString>& fields)>;
    static void setLogObserver(LogObserver observer);
    static void setEventObserver(EventObserver observer);
};

}  // namespace khost
