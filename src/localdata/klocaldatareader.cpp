#include "klocaldatareader.h"

#include "localdata/kstorenames.h"

#include <runlib/kcc.h>

#include <QDateTime>
#include <QVariantMap>

KLocalDataReader::KLocalDataReader(qint64 projectId)
    : m_projectId(projectId),
      m_dataStore(::dataStoreName(projectId)),
      m_idsStore(::idsStoreName(projectId))
{
}

QVariant KLocalDataReader::read(const QString& store, const QString& key) const
{
    // An empty store name would address the default (settings) store: an unserved
    // project reads nothing at all.
    if (key.isEmpty() || store.isEmpty()) {
        return QVariant();
    }
    runlib::kcc::ReadOptions options;
    options.store = store;
    return runlib::kcc::flushRead(key, QVariant(), options);
}

qint64 KLocalDataReader::readNumber(const QString& store, const QString& key) const
{
    bool ok = false;
    // A missing entry and a text that is not a whole number both fail the conversion: "12" gives
    // 12, "12a" gives 0. Callers cannot tell these from a stored 0.
    const qint64 number = read(store, key).toLongLong(&ok);
    return ok ? number : 0;
}

QString KLocalDataReader::attrs(const QString& id) const
{
    return read(m_dataStore, id + QLatin1String("/attrs")).toString();
}

QString KLocalDataReader::value(const QString& id) const
{
    return read(m_dataStore, id + QLatin1String("/value")).toString();
}

QString KLocalDataReader::text(const QString& key) const
{
    return read(m_dataStore, key).toString();
}

QStringList KLocalDataReader::stringList(const QString& key) const
{
    return read(m_dataStore, key).toStringList();
}

qint64 KLocalDataReader::configVersion() const
{
    return readNumber(m_dataStore, QStringLiteral("config/ver"));
}

QString KLocalDataReader::appVersion() const
{
    return read(m_dataStore, QStringLiteral("app/ver")).toString();
}

qint64 KLocalDataReader::configLength() const
{
    return readNumber(m_dataStore, QStringLiteral("config/len"));
}

qint64 KLocalDataReader::moduleCount() const
{
    return readNumber(m_dataStore, QStringLiteral("config/mcount"));
}

qint64 KLocalDataReader::moduleGroupCount() const
{
    return readNumber(m_dataStore, QStringLiteral("config/mgcount"));
}

qint64 KLocalDataReader::i18nCount() const
{
    return readNumber(m_dataStore, QStringLiteral("i18n/count"));
}

qint64 KLocalDataReader::i18nLength() const
{
    return readNumber(m_dataStore, QStringLiteral("i18n/len"));
}

qint64 KLocalDataReader::idsConfigVersion() const
{
    return readNumber(m_idsStore, QStringLiteral("config/ver"));
}

QByteArray KLocalDataReader::idsCache() const
{
    return read(m_idsStore, QStringLiteral("cache")).toByteArray();
}

bool KLocalDataReader::hasIds(const QString& filterKey) const
{
    // Only existence counts here, so an entry holding an empty list still answers true.
    return read(m_idsStore, QLatin1String("ids/") + filterKey).isValid();
}

bool KLocalDataReader::isExpired(const QString& filterKey) const
{
    return isExpiredAt(filterKey, QDateTime::currentMSecsSinceEpoch());
}

bool KLocalDataReader::isExpiredAt(const QString& filterKey, qint64 nowMs) const
{
    // The comparison is strict: with a stored expiry of 1000, time 1000 is still valid and 1001 is
    // expired. A missing expiry reads as 0, which any present-day time exceeds.
    return nowMs > readNumber(m_idsStore, QLatin1String("expiration/") + filterKey);
}

// Not the opposite of allPresent: when one of two ids is stored, both checks answer false. False
// may also mean that the store could not be read.
bool KLocalDataReader::allAbsent(const QStringList& ids) const
{
    return batchCheck(ids, 0, false);
}

bool KLocalDataReader::allPresent(const QStringList& ids) const
{
    return batchCheck(ids, 1, true);
}

bool KLocalDataReader::batchCheck(const QStringList& ids, int flag, bool wantPresent) const
{
    // Tested before the store name, so an empty list answers true even for a project without
    // stores.
    if (ids.isEmpty()) {
        return true;
    }
    if (m_dataStore.isEmpty()) {
        return false;
    }
    runlib::kcc::IStoreService* service = runlib::kcc::service();
    if (!service) {
        return false;
    }
    QStringList keys;
    keys.reserve(ids.size());
    for (const QString& id : ids) {
        keys.append(id + QLatin1String("/md5"));
    }
    runlib::kcc::ReadOptions options;
    options.store = m_dataStore;
    options.flag = flag;
    QVariantMap out;
    if (!service->batchRead(keys, options, out)) {
        return false;
    }
    for (const QString& key : qAsConst(keys)) {
        const auto it = out.constFind(key);
        // An entry left out of the result and one returned with a null value both count as absent.
        // The first key that differs from the wanted state settles the answer.
        const bool present = it != out.constEnd() && !it.value().isNull();
        if (present != wantPresent) {
            return false;
        }
    }
    return true;
}
