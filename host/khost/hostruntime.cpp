#include "hostruntime.h"
#include "kallocatorpolicy.h"

#include <khost/store/kccstore.h>
#include "khostfiles.h"

#include <hostapi/khostregistry.h>
#include <khost/logging/klogsink.h>
#include <khost/services/kdcinfocimpl.h>
#include <khost/services/kdomainmgrimpl.h>
#include <khost/services/kfiltermanagerimpl.h>
#include <khost/services/korliximpl.h>
#include <khost/services/kpellixshareddataimpl.h>
#include <khost/services/ksyncrecorder.h>
#include <runlib/runlib.h>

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

void warn(const QString& text)
{
    applib::KLogSink::instance().write(applib::KLogSink::Warning, kModule, text);
}

void info(const QString& text)
{
    applib::KLogSink::instance().write(applib::KLogSink::Info, kModule, text);
}

// host.json's "signing": {"keys": {"<key id>": "<base64 public key>", ...},
// "required": true, "maxAgeSeconds": 604800}. An empty or absent member configures no
// key ring. Only an explicit false lowers `required`; a maximum age that is no positive
// number is named as a problem and checks no age.
runlib::SigningSettings signingSettingsOf(const QVariantMap& signing)
{
    runlib::SigningSettings settings;
    if (signing.isEmpty())
        return settings;
    settings.enabled = true;
    const QVariant required = signing.value(QStringLiteral("required"));
    settings.required = !(required.userType() == QMetaType::Bool && !required.toBool());
    if (signing.contains(QStringLiteral("maxAgeSeconds"))) {
        bool ok = false;
        const double seconds = signing.value(QStringLiteral("maxAgeSeconds")).toDouble(&ok);
        if (ok && std::isfinite(seconds) && seconds > 0 && seconds < 1e12)
            settings.maxAgeMs = static_cast<qint64>(seconds * 1000);
        else
            settings.problems.append(QStringLiteral("maxAgeSeconds"));
    }
    const QVariantMap keys = signing.value(QStringLiteral("keys")).toMap();
    for (auto it = keys.constBegin(); it != keys.constEnd(); ++it)
        settings.keys.insert(it.key(), it.value().toString());
    return settings;
}

}  // namespace

// Everything a runtime owns. Shared with the services it registers (RuntimeServices), so
// that an object the API handed out stays valid after the runtime closed or is gone
// (the registry keeps withdrawn services); once closed it answers empty values.
struct KHOST_NO_EXPORT HostRuntime::State
{
    mutable std::mutex mutex;  // guards the members below up to `services`
    bool open = false;
    QString home;
    dev_t homeDevice = 0;  // the home folder open() found
    ino_t homeInode = 0;
    HostConfig config;
    QSharedPointer<applib::KFilterManagerImpl> filterManager;
    QHash<qint64, QSharedPointer<applib::KPellixSharedDataImpl>> sharedData;

    // Live as long as the state: a pointer handed out by getDcInfo(), getDomainMgr() or
    // orlix() stays valid across close() and open().
    applib::KDcInfoCImpl dcInfo;
    applib::KDomainMgrImpl domainMgr{[this] { return currentConfig(); }};
    applib::KOrlixImpl orlix;
    KccStore store;
    // Keeps the home's sync records from the events this process posts; sees every
    // event before the host's own observer (setEventObserver).
    KSyncRecorder syncRecorder;
    std::mutex observerMutex;
    HostRuntime::EventObserver eventObserver;

    // What the host API answers through while this runtime is open (made in open()).
    QSharedPointer<hostapi::KHostServices> services;

    // Answers a copy, so callers can work with it, or call back into the runtime, without holding
    // the lock.
    HostConfig currentConfig() const
    {
        std::lock_guard<std::mutex> locker(mutex);
        return config;
    }

    QString homePath(const QString& sub) const
    {
        std::lock_guard<std::mutex> locker(mutex);
        // With home "/h", "/config" gives "/h/config". Without a home the answer is empty rather
        // than "/config", which would point at the root of the file system; saveConfig() tests for
        // that.
        return home.isEmpty() ? QString() : home + sub;
    }

    QSharedPointer<applib::KFilterManagerImpl> currentFilterManager() const
    {
        std::lock_guard<std::mutex> locker(mutex);
        return filterManager;
    }
};

namespace {

// The one runtime open in this process. Lock order: this mutex before a State's mutex.
struct OpenRuntime
{
    std::mutex mutex;
    HostRuntime* runtime = nullptr;
    QSharedPointer<HostRuntime::State> state;
};

// Never destroyed: a runtime may be closed while static destructors run.
OpenRuntime& openRuntime()
{
    static OpenRuntime* slot = new OpenRuntime;
    return *slot;
}

// The services of an open runtime, registered with the host API while it is open.
class RuntimeServices final : public hostapi::KHostServices
{
public:
    explicit RuntimeServices(const QSharedPointer<HostRuntime::State>& state) : m_state(state) {}

    QSharedPointer<applib::KIFilterManager> filterManager() override
    {
        return m_state->currentFilterManager();
    }

    QSharedPointer<applib::KIPellixSharedData> sharedData(qint64 projectId) override
    {
        HostRuntime::State& s = *m_state;
        std::lock_guard<std::mutex> locker(s.mutex);
        // After close() the answer is null; without this test a late call would fill the table
        // that close() has just emptied.
        if (!s.open)
            return {};
        // Inserts a null entry for a new project, filled just below, so repeated calls for one
        // project share one object until the runtime closes. The reference stays good because the
        // lock is held and nothing else is inserted meanwhile.
        auto& slot = s.sharedData[projectId];
        if (!slot)
            slot = QSharedPointer<applib::KPellixSharedDataImpl>::create(projectId);
        return slot;
    }

    applib::KDcInfoC* dcInfo() override { return &m_state->dcInfo; }
    applib::KDomainMgr* domainMgr() override { return &m_state->domainMgr; }
    applib::KOrlix* orlix() override { return &m_state->orlix; }

    QVariant functionalConfig(const QString& key) override
    {
        return m_state->currentConfig().functional.value(key);
    }

    QString pluginDir() override { return m_state->currentConfig().pluginDir; }

    bool supports(const QString& capability) override
    {
        return m_state->currentConfig().capabilities.contains(capability);
    }

    QString distribNumber() override { return m_state->currentConfig().distrib; }

    runlib::NetworkSettings networkSettings() override
    {
        const HostConfig config = m_state->currentConfig();
        runlib::NetworkSettings settings;
        settings.caFile = config.caFile;
        settings.proxy = config.proxy;
        // host.json's zero or negative values keep the defaults.
        if (config.connectTimeoutMs > 0)
            settings.connectTimeoutMs = config.connectTimeoutMs;
        if (config.timeoutMs > 0)
            settings.timeoutMs = config.timeoutMs;
        if (config.maxReplyBytes > 0)
            settings.maxReplyBytes = config.maxReplyBytes;
        if (config.maxDocumentBytes > 0)
            settings.maxDocumentBytes = config.maxDocumentBytes;
        return settings;
    }

    runlib::SigningSettings signingSettings() override
    {
        return signingSettingsOf(m_state->currentConfig().signing);
    }

private:
    // Keeps the State alive for as long as anyone holds this services object, even after the
    // HostRuntime was destroyed.
    const QSharedPointer<HostRuntime::State> m_state;
};

}  // namespace

HostRuntime::HostRuntime() : d(QSharedPointer<State>::create()) {}

// The result of open() is dropped here, so callers ask isOpen() and storeIsOpen() afterwards.
HostRuntime::HostRuntime(const QString& home) : HostRuntime()
{
    open(home);
}

HostRuntime::~HostRuntime()
{
    close();
}

bool HostRuntime::open(const QString& home)
{
    close();
    applyAllocatorPolicy();
    const QString root = QDir::cleanPath(QDir(home).absolutePath());
    {
        // One runtime at a time: the host API has one registry and LMDB one environment
        // per store file and process.
        OpenRuntime& slot = openRuntime();
        std::lock_guard<std::mutex> locker(slot.mutex);
        if (slot.runtime) {
            const QString text = QStringLiteral(
                                     "another host runtime is open in this process (on %1); "
                                     "not opening %2")
                                     .arg(slot.state->homePath(QString()), root);
            warn(text);
            if (!slot.state->currentConfig().logToStderr)
                files::writeAll(STDERR_FILENO, applib::KLogSink::formatLine(
                                                   applib::KLogSink::Warning, kModule, text));
            return false;
        }
        slot.runtime = this;
        slot.state = d;
    }
    QStringList warnings;
    if (!files::ensurePrivateDir(root, false))
        warnings.append(QStringLiteral("cannot create the host home %1").arg(root));
    struct stat homeStat;
    const bool homeFound = ::stat(QFile::encodeName(root).constData(), &homeStat) == 0;
    if (homeFound && (homeStat.st_mode & (S_IWGRP | S_IWOTH)))
        warnings.append(
            QStringLiteral("the host home %1 can be written by group or others (mode %2): "
                           "they could replace its files")
                .arg(root)
                .arg(homeStat.st_mode & 07777, 4, 8, QLatin1Char('0')));
    for (const char* sub : {"kcc", "config", "logs"}) {
        const QString dir = root + QLatin1Char('/') + QLatin1String(sub);
        if (!files::ensurePrivateDir(dir, true))
            warnings.append(QStringLiteral("cannot create %1").arg(dir));
    }
    const HostConfig config = HostConfig::readFile(root + QStringLiteral("/host.json"), warnings);

    State& s = *d;
    QSharedPointer<hostapi::KHostServices> services;
    {
        std::lock_guard<std::mutex> locker(s.mutex);
        s.home = root;
        s.homeDevice = homeFound ? homeStat.st_dev : 0;
        s.homeInode = homeFound ? homeStat.st_ino : 0;
        s.config = config;
        State* state = d.data();
        s.filterManager = QSharedPointer<applib::KFilterManagerImpl>::create(
            [state] { return state->currentConfig(); });
        s.sharedData.clear();
        s.open = true;
        if (!s.services)
            s.services = QSharedPointer<RuntimeServices>::create(d);
        services = s.services;
    }
    hostapi::KHostRegistry::setServices(services);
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
    s.dcInfo.setFile(root + QStringLiteral("/events.jsonl"));
    s.syncRecorder.setHome(root);
    State* state = d.data();
    s.dcInfo.setObserver([state](const QString& name, const QMap<QString, QString>& fields) {
        state->syncRecorder.onEvent(name, fields);
        HostRuntime::EventObserver observer;
        {
            std::lock_guard<std::mutex> locker(state->observerMutex);
            observer = state->eventObserver;
        }
        if (observer)
            observer(name, fields);
    });
    s.orlix.clearAll();

    const bool storeOpen = s.store.open(root + QStringLiteral("/kcc"));
    QStringList storeWarnings;
    QString damage;
    const QString kept = s.store.movedAsideFile(&damage);
    if (!kept.isEmpty()) {
        storeWarnings.append(QStringLiteral("the store file was damaged (%1); it is kept as %2 "
                                            "and the host starts on a fresh store")
                                 .arg(damage, kept));
        const QString salvage = s.store.salvageReport();
        if (!salvage.isEmpty())
            storeWarnings.append(QStringLiteral("store salvage: %1").arg(salvage));
    }
    if (!storeOpen)
        storeWarnings.append(s.store.openError());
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
    State& s = *d;
    s.store.waitForWrites();
    s.store.close();
    s.orlix.clearAll();
    info(QStringLiteral("host runtime closed"));
    QSharedPointer<hostapi::KHostServices> services;
    {
        std::lock_guard<std::mutex> locker(s.mutex);
        services = s.services;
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
    s.dcInfo.setFile(QString());
    s.syncRecorder.setHome(QString());
    applib::KLogSink::instance().configure(QString(), false);
    OpenRuntime& slot = openRuntime();
    std::lock_guard<std::mutex> locker(slot.mutex);
    if (slot.runtime == this) {
        slot.runtime = nullptr;
        slot.state.reset();
    }
}

bool HostRuntime::isOpen() const
{
    std::lock_guard<std::mutex> locker(d->mutex);
    return d->open;
}

// The lock covers the reading of the pointer alone. The caller has to know that the runtime is not
// closed or destroyed while it uses the result.
HostRuntime* HostRuntime::current()
{
    OpenRuntime& slot = openRuntime();
    std::lock_guard<std::mutex> locker(slot.mutex);
    return slot.runtime;
}

HostConfig HostRuntime::currentConfig()
{
    OpenRuntime& slot = openRuntime();
    std::lock_guard<std::mutex> locker(slot.mutex);
    // Takes the State's mutex while holding the slot's, which is the permitted order. Without an
    // open runtime the answer is a default configuration.
    return slot.state ? slot.state->currentConfig() : HostConfig();
}

QString HostRuntime::currentHome()
{
    OpenRuntime& slot = openRuntime();
    std::lock_guard<std::mutex> locker(slot.mutex);
    return slot.state ? slot.state->homePath(QString()) : QString();
}

QString HostRuntime::defaultHome()
{
    const QString fromEnv = qEnvironmentVariable("KPELLIX_HOME");
    // A variable that is set but empty counts as not set. The fallback on a usual Linux desktop is
    // ~/.local/share/kpellix.
    if (!fromEnv.isEmpty())
        return fromEnv;
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/kpellix");
}

QString HostRuntime::home() const
{
    return d->homePath(QString());
}

QString HostRuntime::storeDir() const
{
    return d->homePath(QStringLiteral("/kcc"));
}

QString HostRuntime::configDir() const
{
    return d->homePath(QStringLiteral("/config"));
}

QString HostRuntime::logFile() const
{
    return d->homePath(QStringLiteral("/logs/kpellix.log"));
}

QString HostRuntime::eventsFile() const
{
    return d->homePath(QStringLiteral("/events.jsonl"));
}

QString HostRuntime::hostJsonPath() const
{
    return d->homePath(QStringLiteral("/host.json"));
}

HostConfig HostRuntime::config() const
{
    return d->currentConfig();
}

void HostRuntime::setConfig(const HostConfig& config)
{
    State& s = *d;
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
        if (ok && oldFilters.value(key) != config.filters.value(key)) {
            s.orlix.clearCache(id);
            manager->fireFiltersChanged(id);
        }
    }
}

// Writes the configuration as it is in memory, including changes by the setters, which do not save
// by themselves. False means that the runtime is closed or that writing failed; the second case is
// also logged.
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
    std::lock_guard<std::mutex> locker(d->mutex);
    if (url.isEmpty())
        d->config.domains.remove(key);
    else
        d->config.domains.insert(key, url);
}

void HostRuntime::setCapability(const QString& capability, bool supported)
{
    std::lock_guard<std::mutex> locker(d->mutex);
    // Removed first in either case, so a capability switched on twice is listed once and switching
    // it off leaves no copy behind.
    d->config.capabilities.removeAll(capability);
    if (supported)
        d->config.capabilities.append(capability);
}

void HostRuntime::setDistribNumber(const QString& distrib)
{
    std::lock_guard<std::mutex> locker(d->mutex);
    d->config.distrib = distrib;
}

void HostRuntime::setFunctionalConfig(const QString& key, const QVariant& value)
{
    std::lock_guard<std::mutex> locker(d->mutex);
    // An invalid QVariant is the way to delete a key; a valid but empty value is stored.
    if (value.isValid())
        d->config.functional.insert(key, value);
    else
        d->config.functional.remove(key);
}

void HostRuntime::setFilters(qint64 projectId, const QVariantMap& filters)
{
    QSharedPointer<applib::KFilterManagerImpl> manager;
    {
        std::lock_guard<std::mutex> locker(d->mutex);
        d->config.filters.insert(QString::number(projectId), filters);
        manager = d->filterManager;
    }
    // Outside the lock: callbacks read the filters again. The readers first: which
    // items apply follows the filters, and they tell their subscribers what moved.
    d->orlix.clearCache(projectId);
    if (manager)
        manager->fireFiltersChanged(projectId);
}

// Fires no filter callback, and an empty map is stored as an entry rather than removing it.
void HostRuntime::setCacheFilters(qint64 projectId, const QVariantMap& filters)
{
    std::lock_guard<std::mutex> locker(d->mutex);
    d->config.cacheFilters.insert(QString::number(projectId), filters);
}

void HostRuntime::setLogToStderr(bool on)
{
    {
        std::lock_guard<std::mutex> locker(d->mutex);
        d->config.logToStderr = on;
    }
    // The sink keeps its own switch, so both have to be set: the configuration for saveConfig()
    // and for open()'s checks, the sink for the lines written from now on.
    applib::KLogSink::instance().setToStderr(on);
}

void HostRuntime::setPluginDir(const QString& dir)
{
    std::lock_guard<std::mutex> locker(d->mutex);
    d->config.pluginDir = dir;
}

bool HostRuntime::storeIsOpen() const
{
    return d->store.isOpen();
}

QString HostRuntime::storeOpenError() const
{
    return d->store.openError();
}

QString HostRuntime::homeLost() const
{
    QString home;
    dev_t device = 0;
    ino_t inode = 0;
    {
        std::lock_guard<std::mutex> locker(d->mutex);
        if (!d->open)
            return QString();
        home = d->home;
        device = d->homeDevice;
        inode = d->homeInode;
    }
    struct stat st;
    if (inode != 0) {
        if (::stat(QFile::encodeName(home).constData(), &st) != 0)
            return QStringLiteral("the host home %1 was removed").arg(home);
        if (st.st_dev != device || st.st_ino != inode)
            return QStringLiteral("the host home %1 was replaced").arg(home);
    }
    return d->store.fileLost();
}

bool HostRuntime::readStore(const QString& store, QVariantMap& out) const
{
    return d->store.readAll(store, out);
}

void HostRuntime::waitForStoreWrites()
{
    d->store.waitForWrites();
}

KccStore& HostRuntime::store()
{
    return d->store;
}

bool HostRuntime::readOpenStore(const QString& store, QVariantMap& out)
{
    QSharedPointer<State> state;
    {
        OpenRuntime& slot = openRuntime();
        std::lock_guard<std::mutex> locker(slot.mutex);
        state = slot.state;
    }
    // The state outlives a close meanwhile; a closed store answers false.
    return state && state->store.readAll(store, out);
}

void HostRuntime::setLogRotation(qint64 maxBytes, int keptFiles)
{
    // The log sink is the process's one log (like stderr); the open runtime points it
    // at its home's log file.
    applib::KLogSink::instance().setRotation(maxBytes, keptFiles);
}

int HostRuntime::filterDataWrittenCount() const
{
    const auto manager = d->currentFilterManager();
    // Each opening has a new manager, so counts do not carry over from an earlier one; a closed
    // runtime answers 0.
    return manager ? manager->dataWrittenCount() : 0;
}

QStringList HostRuntime::changedIds(qint64 projectId) const
{
    QSharedPointer<applib::KPellixSharedDataImpl> shared;
    {
        std::lock_guard<std::mutex> locker(d->mutex);
        // value() does not insert, so asking about an unknown project creates no shared data for
        // it, unlike RuntimeServices::sharedData().
        shared = d->sharedData.value(projectId);
    }
    return shared ? shared->changedIds() : QStringList();
}

// Set on the process's log and not tied to this runtime; close() does not unset it, so whatever
// the observer captures must live until it is replaced.
void HostRuntime::setLogObserver(LogObserver observer)
{
    applib::KLogSink::instance().setObserver(std::move(observer));
}

void HostRuntime::setEventObserver(EventObserver observer)
{
    std::lock_guard<std::mutex> locker(d->observerMutex);
    d->eventObserver = std::move(observer);
}

}  // namespace khost

namespace runlib {
namespace dirs {

// Defined with the runtime rather than through the services registry: the request lock
// is also taken by processes that never open a runtime (they use the default home), as
// the plug-in settings file is.
QString runtimeDir()
{
    QString home = khost::HostRuntime::currentHome();
    if (home.isEmpty())
        home = khost::HostRuntime::defaultHome();
    const QString folder = QDir(home).absoluteFilePath(QStringLiteral("run"));
    const QByteArray native = QFile::encodeName(folder);
    if (::mkdir(native.constData(), 0700) == 0)
        ::chmod(native.constData(), 0700);
    return folder;
}

}  // namespace dirs
}  // namespace runlib
