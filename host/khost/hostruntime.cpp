#include "hostruntime.h"

#include <khost/store/kccstore.h>
#include "khostfiles.h"

#include <khost/services/kdcinfocimpl.h>
#include <khost/services/kdomainmgrimpl.h>
#include <khost/services/kfiltermanagerimpl.h>
#include <khost/logging/klogsink.h>
#include <hostapi/khostregistry.h>
#include <khost/services/korliximpl.h>
#include <khost/services/kpellixshareddataimpl.h>

#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStandardPaths>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>
#include <cmath>
#include <limits>

namespace khost {

namespace {

const QString kModule = QStringLiteral("khost");

struct RuntimeState
{
    std::mutex mutex;
    bool open = false;
    QString home;
    HostConfig config;
    QSharedPointer<applib::KFilterManagerImpl> filterManager;
    QHash<qint64, QSharedPointer<applib::KPellixSharedDataImpl>> sharedData;
    // What the host API answers through while this runtime is open.
    QSharedPointer<hostapi::KHostServices> services;
};

RuntimeState& state()
{
    static RuntimeState s;
    return s;
}

// Process-lifetime objects: a pointer handed out by getDcInfo()/getDomainMgr() stays
// valid across close() and open().
applib::KDcInfoCImpl& dcInfoObject()
{
    static applib::KDcInfoCImpl object;
    return object;
}

applib::KDomainMgrImpl& domainMgrObject()
{
    static applib::KDomainMgrImpl object(&HostRuntime::config);
    return object;
}

applib::KOrlixImpl& orlixObject()
{
    static applib::KOrlixImpl object;
    return object;
}

void warn(const QString& text)
{
    applib::KLogSink::instance().write(applib::KLogSink::Warning, kModule, text);
}

void info(const QString& text)
{
    applib::KLogSink::instance().write(applib::KLogSink::Info, kModule, text);
}

QString homePath(const QString& sub)
{
    RuntimeState& s = state();
    std::lock_guard<std::mutex> locker(s.mutex);
    return s.home.isEmpty() ? QString() : s.home + sub;
}

QSharedPointer<applib::KFilterManagerImpl> currentFilterManager()
{
    RuntimeState& s = state();
    std::lock_guard<std::mutex> locker(s.mutex);
    return s.filterManager;
}

// The services of the open runtime, registered with the host API while it is open.
class RuntimeServices final : public hostapi::KHostServices
{
public:
    QSharedPointer<applib::KIFilterManager> filterManager() override
    {
        return currentFilterManager();
    }

    QSharedPointer<applib::KIPellixSharedData> sharedData(qint64 projectId) override
    {
        RuntimeState& s = state();
        std::lock_guard<std::mutex> locker(s.mutex);
        if (!s.open)
            return {};
        auto& slot = s.sharedData[projectId];
        if (!slot)
            slot = QSharedPointer<applib::KPellixSharedDataImpl>::create(projectId);
        return slot;
    }

    applib::KDcInfoC* dcInfo() override { return &dcInfoObject(); }
    applib::KDomainMgr* domainMgr() override { return &domainMgrObject(); }
    applib::KOrlix* orlix() override { return &orlixObject(); }

    QVariant functionalConfig(const QString& key) override
    {
        const HostConfig config = HostRuntime::config();
        // The document bound of the library is kept with the network settings of host.json.
        if (key == QLatin1String("Pellix/MaxDocumentBytes"))
            return QVariant(config.maxDocumentBytes);
        return config.functional.value(key);
    }

    QString pluginDir() override { return HostRuntime::config().pluginDir; }

    bool supports(const QString& capability) override
    {
        return HostRuntime::config().capabilities.contains(capability);
    }

    QString distribNumber() override { return HostRuntime::config().distrib; }
};

}  // namespace

bool HostRuntime::open(const QString& home)
{
    close();
    const QString root = QDir::cleanPath(QDir(home).absolutePath());
    QStringList warnings;
    if (!files::ensurePrivateDir(root, false))
        warnings.append(QStringLiteral("cannot create the host home %1").arg(root));
    struct stat homeStat;
    if (::stat(QFile::encodeName(root).constData(), &homeStat) == 0 && (homeStat.st_mode & (S_IWGRP | S_IWOTH)))
        warnings.append(QStringLiteral("the host home %1 can be written by group or others (mode %2): "
                                       "they could replace its files")
                            .arg(root)
                            .arg(homeStat.st_mode & 07777, 4, 8, QLatin1Char('0')));
    for (const char* sub : {"kcc", "config", "logs"}) {
        const QString dir = root + QLatin1Char('/') + QLatin1String(sub);
        if (!files::ensurePrivateDir(dir, true))
            warnings.append(QStringLiteral("cannot create %1").arg(dir));
    }
    const HostConfig config = HostConfig::readFile(root + QStringLiteral("/host.json"), warnings);

    RuntimeState& s = state();
    {
        std::lock_guard<std::mutex> locker(s.mutex);
        s.home = root;
        s.config = config;
        s.filterManager = QSharedPointer<applib::KFilterManagerImpl>::create(&HostRuntime::config);
        s.sharedData.clear();
        s.open = true;
        s.services = QSharedPointer<RuntimeServices>::create();
    }
    hostapi::KHostRegistry::setServices(s.services);
    applib::KLogSink::instance().configure(root + QStringLiteral("/logs/kpellix.log"),
                                           config.logToStderr);
    for (const QString& w : warnings) {
        warn(w);
        // A host that does not mirror its log still learns at once that its
        // configuration was not taken.
        if (!config.logToStderr)
            files::writeAll(STDERR_FILENO,
                            applib::KLogSink::formatLine(applib::KLogSink::Warning, kModule, w));
    }
    dcInfoObject().setFile(root + QStringLiteral("/events.jsonl"));
    orlixObject().clearAll();

    const bool storeOpen = KccStore::open(root + QStringLiteral("/kcc"));
    QStringList storeWarnings;
    QString damage;
    const QString kept = KccStore::movedAsideFile(&damage);
    if (!kept.isEmpty())
        storeWarnings.append(QStringLiteral("the store file was damaged (%1); it is kept as %2 "
                                            "and the host starts on a fresh store")
                                 .arg(damage, kept));
    if (!storeOpen)
        storeWarnings.append(KccStore::openError());
    for (const QString& w : storeWarnings) {
        warn(w);
        if (!config.logToStderr)
            files::writeAll(STDERR_FILENO,
                            applib::KLogSink::formatLine(applib::KLogSink::Warning, kModule, w));
    }
    info(QStringLiteral("host runtime opened on %1").arg(root));
    return storeOpen;
}

void HostRuntime::close()
{
    if (!isOpen())
        return;
    KccStore::waitForWrites();
    KccStore::close();
    orlixObject().clearAll();
    info(QStringLiteral("host runtime closed"));
    RuntimeState& s = state();
    QSharedPointer<hostapi::KHostServices> services;
    {
        std::lock_guard<std::mutex> locker(s.mutex);
        services.swap(s.services);
    }
    hostapi::KHostRegistry::withdrawServices(services.data());
    {
        std::lock_guard<std::mutex> locker(s.mutex);
        s.open = false;
        s.home.clear();
        s.config = HostConfig();
        s.filterManager.reset();
        s.sharedData.clear();
    }
    dcInfoObject().setFile(QString());
    applib::KLogSink::instance().configure(QString(), false);
}

bool HostRuntime::isOpen()
{
    RuntimeState& s = state();
    std::lock_guard<std::mutex> locker(s.mutex);
    return s.open;
}

QString HostRuntime::defaultHome()
{
    const QString fromEnv = qEnvironmentVariable("KPELLIX_HOME");
    if (!fromEnv.isEmpty())
        return fromEnv;
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/kpellix");
}

QString HostRuntime::home()
{
    return homePath(QString());
}

QString HostRuntime::storeDir()
{
    return homePath(QStringLiteral("/kcc"));
}

QString HostRuntime::configDir()
{
    return homePath(QStringLiteral("/config"));
}

QString HostRuntime::logFile()
{
    return homePath(QStringLiteral("/logs/kpellix.log"));
}

QString HostRuntime::eventsFile()
{
    return homePath(QStringLiteral("/events.jsonl"));
}

QString HostRuntime::hostJsonPath()
{
    return homePath(QStringLiteral("/host.json"));
}

HostConfig HostRuntime::config()
{
    RuntimeState& s = state();
    std::lock_guard<std::mutex> locker(s.mutex);
    return s.config;
}

void HostRuntime::setConfig(const HostConfig& config)
{
    RuntimeState& s = state();
    QVariantMap oldFilters;
    QSharedPointer<applib::KFilterManagerImpl> manager;
    {
        std::lock_guard<std::mutex> locker(s.mutex);
        oldFilters = s.config.filters;
        s.config = config;
        manager = s.filterManager;
    }
    applib::KLogSink::instance().setToStderr(config.logToStderr);
    if (!manager)
        return;
    // A replaced configuration is a filter change for every project whose filters differ.
    QStringList projects = oldFilters.keys() + config.filters.keys();
    projects.removeDuplicates();
    for (const QString& key : projects) {
        bool ok = false;
        const qint64 id = key.toLongLong(&ok);
        if (ok && oldFilters.value(key) != config.filters.value(key))
            manager->fireFiltersChanged(id);
    }
}

bool HostRuntime::saveConfig()
{
    const QString path = hostJsonPath();
    if (path.isEmpty())
        return false;
    const QByteArray json = QJsonDocument(config().toJson()).toJson(QJsonDocument::Indented);
    if (!files::writeFileAtomically(path, json)) {
        warn(QStringLiteral("cannot write %1").arg(path));
        return false;
    }
    return true;
}

void HostRuntime::setDomainUrl(const QString& key, const QString& url)
{
    RuntimeState& s = state();
    std::lock_guard<std::mutex> locker(s.mutex);
    if (url.isEmpty())
        s.config.domains.remove(key);
    else
        s.config.domains.insert(key, url);
}

void HostRuntime::setCapability(const QString& capability, bool supported)
{
    RuntimeState& s = state();
    std::lock_guard<std::mutex> locker(s.mutex);
    s.config.capabilities.removeAll(capability);
    if (supported)
        s.config.capabilities.append(capability);
}

void HostRuntime::setDistribNumber(const QString& distrib)
{
    RuntimeState& s = state();
    std::lock_guard<std::mutex> locker(s.mutex);
    s.config.distrib = distrib;
}

void HostRuntime::setFunctionalConfig(const QString& key, const QVariant& value)
{
    RuntimeState& s = state();
    std::lock_guard<std::mutex> locker(s.mutex);
    if (value.isValid())
        s.config.functional.insert(key, value);
    else
        s.config.functional.remove(key);
}

void HostRuntime::setFilters(qint64 projectId, const QVariantMap& filters)
{
    RuntimeState& s = state();
    QSharedPointer<applib::KFilterManagerImpl> manager;
    {
        std::lock_guard<std::mutex> locker(s.mutex);
        s.config.filters.insert(QString::number(projectId), filters);
        manager = s.filterManager;
    }
    // Outside the lock: callbacks read the filters again.
    if (manager)
        manager->fireFiltersChanged(projectId);
}

void HostRuntime::setCacheFilters(qint64 projectId, const QVariantMap& filters)
{
    RuntimeState& s = state();
    std::lock_guard<std::mutex> locker(s.mutex);
    s.config.cacheFilters.insert(QString::number(projectId), filters);
}

void HostRuntime::setLogToStderr(bool on)
{
    {
        RuntimeState& s = state();
        std::lock_guard<std::mutex> locker(s.mutex);
        s.config.logToStderr = on;
    }
    applib::KLogSink::instance().setToStderr(on);
}

void HostRuntime::setPluginDir(const QString& dir)
{
    RuntimeState& s = state();
    std::lock_guard<std::mutex> locker(s.mutex);
    s.config.pluginDir = dir;
}

void HostRuntime::waitForStoreWrites()
{
    KccStore::waitForWrites();
}

void HostRuntime::setLogRotation(qint64 maxBytes, int keptFiles)
{
    applib::KLogSink::instance().setRotation(maxBytes, keptFiles);
}

int HostRuntime::filterDataWrittenCount()
{
    const auto manager = currentFilterManager();
    return manager ? manager->dataWrittenCount() : 0;
}

void HostRuntime::setLogObserver(LogObserver observer)
{
    applib::KLogSink::instance().setObserver(std::move(observer));
}

void HostRuntime::setEventObserver(EventObserver observer)
{
    dcInfoObject().setObserver(std::move(observer));
}

}  // namespace khost
