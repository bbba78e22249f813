// What the host provides to the library (domains, filters, capabilities, network
// settings...), as kept in <home>/host.json, with its JSON form. A value type; any thread.
#pragma once

#include <hostapi/khostexport.h>

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace khost {

// What the host provides, as kept in <home>/host.json (every member optional).
/// \brief The host's configuration file (host.json of the home): service URLs, plug-in
/// folder, capabilities and the other host-level choices.
///
/// \code
/// const khost::HostConfig config = khost::HostRuntime::currentConfig();
/// if (!config.proxy.isEmpty())
///     qInfo() << "the network module uses a proxy";
/// \endcode
struct KHOST_EXPORT HostConfig
{
    QVariantMap domains;       // domain key -> base URL
    QVariantMap filters;       // project id (decimal) -> filter map
    QVariantMap cacheFilters;  // project id (decimal) -> filter map; defaults to filters
    QStringList capabilities;  // capabilities kcmc::support answers true for
    QString distrib;           // distribution channel
    QVariantMap functional;    // feature-configuration key -> value
    // Key ring of signed configuration: {"keys": {id: base64 public key}, "required",
    // "maxAgeSeconds"}; empty: nothing is checked.
    QVariantMap signing;
    QString caFile;  // extra trusted CA file of the network module
    QString proxy;   // proxy URL of the network module (may carry credentials)
    int connectTimeoutMs = 10000;
    int timeoutMs = 60000;
    // Bounds of one reply body (the network module aborts past it) and of one decoded
    // configuration document (the library stops decompressing past it). 256 MiB each.
    qint64 maxReplyBytes = 256ll * 1024 * 1024;
    qint64 maxDocumentBytes = 256ll * 1024 * 1024;
    bool logToStderr = false;
    // Stored data older than this (since the last successful sync) counts as stale in
    // the sync state (host.json "sync": {"staleAfterSeconds": N}); one day by default.
    qint64 staleAfterSeconds = 86400;
    // Push stream the host application follows ("push": {"url": ...}); empty: none.
    QString pushUrl;
    QString pluginDir;  // where plug-in modules are looked up; empty: next to libkhost

    static HostConfig fromJson(const QJsonObject& object);
    // Reads host.json of a home; a missing file is no configuration, a bad one gives
    // warnings and defaults.
    static HostConfig readFile(const QString& path, QStringList& warnings);
    QJsonObject toJson() const;
};

}  // namespace khost
