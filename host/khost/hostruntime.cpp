#include "hostruntime.h"

#include <khost/kccstore.h>
#include "hostruntime_p.h"
#include "khostfiles.h"

#include <applib/kdcinfocimpl.h>
#include <applib/kdomainmgrimpl.h>
#include <applib/kfiltermanagerimpl.h>
#include <applib/klogsink.h>
#include <applib/korlix.h>
#include <applib/kpellixshareddataimpl.h>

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
    static applib::KDomainMgrImpl object;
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

void note(QStringList* warnings, const QString& text)
{
    if (warnings)
        warnings->append(text);
}

void readMap(const QJsonObject& o, const QString& key, QVariantMap& target, QStringList* warnings)
{
    if (!o.contains(key))
        return;
    const QJsonValue v = o.value(key);
    if (v.isObject())
        target = v.toObject().toVariantMap();
    else
        note(warnings, QStringLiteral("host.json: \"%1\" is not an object, ignored").arg(key));
}

void readString(const QJsonObject& o, const QString& key, const QString& where, QString& target,
                QStringList* warnings)
{
    if (!o.contains(key))
        return;
    const QJsonValue v = o.value(key);
    if (v.isString())
        target = v.toString();
    else
        note(warnings, QStringLiteral("host.json: \"%1\" is not a text, ignored").arg(where));
}

// Time-outs are whole milliseconds from 0 to INT_MAX; anything else keeps the default
// rather than being converted with undefined results.
void readMs(const QJsonObject& o, const QString& key, int& target, QStringList* warnings)
{
    if (!o.contains(key))
        return;
    const QJsonValue v = o.value(key);
    const double d = v.toDouble(-1.0);  // not a number: -1, refused below
    if (std::isfinite(d) && d >= 0 && d <= std::numeric_limits<int>::max())
        target = static_cast<int>(d);
    else
        note(warnings,
             QStringLiteral("host.json: \"network.%1\" is not a time-out in milliseconds, ignored")
                 .arg(key));
}

// Size bounds are whole bytes from 1 up; anything else keeps the default.
void readBytes(const QJsonObject& o, const QString& key, qint64& target, QStringList* warnings)
{
    if (!o.contains(key))
        return;
    const double d = o.value(key).toDouble(-1.0);  // not a number: -1, refused below
    // 2^53: the largest range in which a JSON number is still a whole number exactly.
    if (std::isfinite(d) && d >= 1 && d <= 9007199254740992.0 && d == std::floor(d))
        target = static_cast<qint64>(d);
    else
        note(warnings,
             QStringLiteral("host.json: \"network.%1\" is not a size in bytes, ignored").arg(key));
}

HostConfig parseConfig(const QJsonObject& o, QStringList* warnings)
{
    HostConfig c;
    readMap(o, QStringLiteral("domains"), c.domains, warnings);
    readMap(o, QStringLiteral("filters"), c.filters, warnings);
    readMap(o, QStringLiteral("cacheFilters"), c.cacheFilters, warnings);
    readMap(o, QStringLiteral("functional"), c.functional, warnings);
    if (o.contains(QStringLiteral("capabilities"))) {
        const QJsonValue v = o.value(QStringLiteral("capabilities"));
        if (v.isArray()) {
            for (const QJsonValue& item : v.toArray()) {
                if (item.isString())
                    c.capabilities.append(item.toString());
                else
                    note(warnings,
                         QStringLiteral("host.json: a capability is not a text, ignored"));
            }
        } else {
            note(warnings, QStringLiteral("host.json: \"capabilities\" is not an array, ignored"));
        }
    }
    readString(o, QStringLiteral("distrib"), QStringLiteral("distrib"), c.distrib, warnings);
    readString(o, QStringLiteral("pluginDir"), QStringLiteral("pluginDir"), c.pluginDir, warnings);
    if (o.contains(QStringLiteral("network"))) {
        const QJsonValue v = o.value(QStringLiteral("network"));
        if (v.isObject()) {
            const QJsonObject n = v.toObject();
            readString(n, QStringLiteral("caFile"), QStringLiteral("network.caFile"), c.caFile,
                       warnings);
            readString(n, QStringLiteral("proxy"), QStringLiteral("network.proxy"), c.proxy,
                       warnings);
            readMs(n, QStringLiteral("connectTimeoutMs"), c.connectTimeoutMs, warnings);
            readMs(n, QStringLiteral("timeoutMs"), c.timeoutMs, warnings);
            readBytes(n, QStringLiteral("maxReplyBytes"), c.maxReplyBytes, warnings);
            readBytes(n, QStringLiteral("maxDocumentBytes"), c.maxDocumentBytes, warnings);
        } else {
            note(warnings, QStringLiteral("host.json: \"network\" is not an object, ignored"));
        }
    }
    if (o.contains(QStringLiteral("log"))) {
        const QJsonValue v = o.value(QStringLiteral("log"));
        const QJsonValue s = v.toObject().value(QStringLiteral("stderr"));
        if (v.isObject() && s.isBool())
            c.logToStderr = s.toBool();
        else if (!v.isObject() || !s.isUndefined())
            note(warnings, QStringLiteral("host.json: \"log.stderr\" is not a bool, ignored"));
    }
    return c;
}

// Reads host.json of a home; a missing file is no configuration, a bad one gives
// warnings and defaults.
HostConfig readHostJson(const QString& path, QStringList& warnings)
{
    QFile file(path);
    if (!file.exists())
        return HostConfig();
    if (!file.open(QIODevice::ReadOnly)) {
        warnings.append(QStringLiteral("host.json: cannot read %1 (%2), using defaults")
                            .arg(path, file.errorString()));
        return HostConfig();
    }
    const QByteArray content = file.readAll();
    if (content.trimmed().isEmpty())
        return HostConfig();  // a file that was only created holds no configuration
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(content, &error);
    if (error.error != QJsonParseError::NoError) {
        warnings.append(QStringLiteral("host.json: malformed at offset %1 (%2), using defaults")
                            .arg(error.offset)
                            .arg(error.errorString()));
        return HostConfig();
    }
    if (!doc.isObject()) {
        warnings.append(QStringLiteral("host.json: not a JSON object, using defaults"));
        return HostConfig();
    }
    return parseConfig(doc.object(), &warnings);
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

}  // namespace

HostConfig HostConfig::fromJson(const QJsonObject& object)
{
    return parseConfig(object, nullptr);
}

QJsonObject HostConfig::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("domains"), QJsonObject::fromVariantMap(domains));
    o.insert(QStringLiteral("filters"), QJsonObject::fromVariantMap(filters));
    o.insert(QStringLiteral("cacheFilters"), QJsonObject::fromVariantMap(cacheFilters));
    o.insert(QStringLiteral("capabilities"), QJsonArray::fromStringList(capabilities));
    o.insert(QStringLiteral("distrib"), distrib);
    o.insert(QStringLiteral("functional"), QJsonObject::fromVariantMap(functional));
    QJsonObject network;
    network.insert(QStringLiteral("caFile"), caFile);
    network.insert(QStringLiteral("proxy"), proxy);
    network.insert(QStringLiteral("connectTimeoutMs"), connectTimeoutMs);
    network.insert(QStringLiteral("timeoutMs"), timeoutMs);
    network.insert(QStringLiteral("maxReplyBytes"), static_cast<double>(maxReplyBytes));
    network.insert(QStringLiteral("maxDocumentBytes"), static_cast<double>(maxDocumentBytes));
    o.insert(QStringLiteral("network"), network);
    QJsonObject log;
    log.insert(QStringLiteral("stderr"), logToStderr);
    o.insert(QStringLiteral("log"), log);
    if (!pluginDir.isEmpty())
        o.insert(QStringLiteral("pluginDir"), pluginDir);
    return o;
}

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
    const HostConfig config = readHostJson(root + QStringLiteral("/host.json"), warnings);

    RuntimeState& s = state();
    {
        std::lock_guard<std::mutex> locker(s.mutex);
        s.home = root;
        s.config = config;
        s.filterManager = QSharedPointer<applib::KFilterManagerImpl>::create();
        s.sharedData.clear();
        s.open = true;
    }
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
    if (applib::KOrlix* orlix = applib::KOrlix::getInstance())
        orlix->clearAll();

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
    if (applib::KOrlix* orlix = applib::KOrlix::getInstance())
        orlix->clearAll();
    info(QStringLiteral("host runtime closed"));
    RuntimeState& s = state();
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

namespace detail {

QSharedPointer<applib::KIFilterManager> filterManager()
{
    return currentFilterManager();
}

QSharedPointer<applib::KIPellixSharedData> sharedData(qint64 projectId)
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

applib::KDcInfoC* dcInfo()
{
    return HostRuntime::isOpen() ? &dcInfoObject() : nullptr;
}

applib::KDomainMgr* domainMgr()
{
    return HostRuntime::isOpen() ? &domainMgrObject() : nullptr;
}

}  // namespace detail

}  // namespace khost
