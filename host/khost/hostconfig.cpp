#include "hostconfig.h"

#include "khostfiles.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

#include <cerrno>
#include <cmath>
#include <limits>

namespace khost {

namespace {

// A null list is allowed and drops the text; fromJson() relies on that.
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
    // The object replaces the target as a whole, and its entries are not checked: "filters": {"7":
    // 3} is taken without a warning although 3 is no filter map.
    if (v.isObject())
        target = v.toObject().toVariantMap();
    else
        note(warnings, QStringLiteral("host.json: \"%1\" is not an object, ignored").arg(key));
}

// `key` is looked up in `o`, while `where` is the full path for the warning: inside the network
// object the key is "caFile" but the user reads "network.caFile".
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
    // 1024 and 1e3 pass; 0, 1.5 and "1024" in quotes do not. Zero is refused here, unlike in
    // readMs(), so a bound cannot be set to nothing.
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
    readMap(o, QStringLiteral("signing"), c.signing, warnings);
    if (o.contains(QStringLiteral("capabilities"))) {
        const QJsonValue v = o.value(QStringLiteral("capabilities"));
        if (v.isArray()) {
            for (const QJsonValue item : v.toArray()) {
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
    if (o.contains(QStringLiteral("push"))) {
        const QJsonValue v = o.value(QStringLiteral("push"));
        if (v.isObject())
            readString(v.toObject(), QStringLiteral("url"), QStringLiteral("push.url"), c.pushUrl,
                       warnings);
        else
            note(warnings, QStringLiteral("host.json: \"push\" is not an object, ignored"));
    }
    if (o.contains(QStringLiteral("log"))) {
        const QJsonValue v = o.value(QStringLiteral("log"));
        const QJsonValue s = v.toObject().value(QStringLiteral("stderr"));
        if (v.isObject() && s.isBool())
            c.logToStderr = s.toBool();
        else if (!v.isObject() || !s.isUndefined())
            note(warnings, QStringLiteral("host.json: \"log.stderr\" is not a bool, ignored"));
    }
    if (o.contains(QStringLiteral("sync"))) {
        const QJsonValue v = o.value(QStringLiteral("sync"));
        const QJsonValue age = v.toObject().value(QStringLiteral("staleAfterSeconds"));
        const double d = age.toDouble(-1.0);
        const bool valid =
            std::isfinite(d) && d >= 1 && d <= 9007199254740992.0 / 1000 && d == std::floor(d);
        if (v.isObject() && valid) {
            c.staleAfterSeconds = static_cast<qint64>(d);
        } else if (!v.isObject() || !age.isUndefined()) {
            note(warnings, QStringLiteral("host.json: \"sync.staleAfterSeconds\" is not a whole "
                                          "number of seconds from 1, ignored"));
        }
    }
    return c;
}

}  // namespace

HostConfig HostConfig::readFile(const QString& path, QStringList& warnings)
{
    // Opened without blocking and only as a plain file: a FIFO in its place would hold
    // the host at its start.
    QByteArray content;
    if (!files::readRegularFile(path, &content, true)) {
        if (errno == ENOENT)
            return HostConfig();
        warnings.append(QStringLiteral("host.json: cannot read %1 (%2), using defaults")
                            .arg(path, files::describeError(errno)));
        return HostConfig();
    }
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
    o.insert(QStringLiteral("sync"), QJsonObject{{QStringLiteral("staleAfterSeconds"),
                                                  static_cast<double>(staleAfterSeconds)}});
    if (!pushUrl.isEmpty())
        o.insert(QStringLiteral("push"), QJsonObject{{QStringLiteral("url"), pushUrl}});
    if (!signing.isEmpty())
        o.insert(QStringLiteral("signing"), QJsonObject::fromVariantMap(signing));
    return o;
}

}  // namespace khost
