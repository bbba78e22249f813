// Reads one project's stored configuration (data store and ids store) from the host
// configuration-center store. Created for a handful of reads; caches nothing and never
// writes. A missing entry reads as an empty text, an empty list or 0; a project the
// library does not serve has no stores, so every read gives those empty values and the
// batch checks answer false. Callable from any thread.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>

class KLocalDataReader
{
public:
    explicit KLocalDataReader(qint64 projectId);

    qint64 projectId() const { return m_projectId; }
    QString dataStoreName() const { return m_dataStore; }
    QString idsStoreName() const { return m_idsStore; }

    // Data store.
    QString attrs(const QString& id) const;  // id + "/attrs"
    QString value(const QString& id) const;  // id + "/value"
    QString text(const QString& key) const;
    QStringList stringList(const QString& key) const;
    qint64 configVersion() const;     // "config/ver"
    QString appVersion() const;       // "app/ver"
    qint64 configLength() const;      // "config/len"
    qint64 moduleCount() const;       // "config/mcount"
    qint64 moduleGroupCount() const;  // "config/mgcount"
    qint64 i18nCount() const;         // "i18n/count"
    qint64 i18nLength() const;        // "i18n/len"

    // Ids store; `filterKey` is the filter manager's filterMd5 (empty without one).
    qint64 idsConfigVersion() const;              // "config/ver"
    QByteArray idsCache() const;                  // "cache"
    bool hasIds(const QString& filterKey) const;  // "ids/" + filterKey exists
    // Expired exactly when the current time is later than the stored "expiration/" +
    // filterKey; a missing expiry is always expired.
    bool isExpired(const QString& filterKey) const;
    // The same check against a given time (milliseconds since the epoch).
    bool isExpiredAt(const QString& filterKey, qint64 nowMs) const;

    // Batch checks over the data store's id + "/md5" entries; an empty list answers true,
    // a missing store service or a failing batch read answers false.
    bool allAbsent(const QStringList& ids) const;
    bool allPresent(const QStringList& ids) const;

private:
    QVariant read(const QString& store, const QString& key) const;
    qint64 readNumber(const QString& store, const QString& key) const;
    bool batchCheck(const QStringList& ids, int flag, bool wantPresent) const;

    qint64 m_projectId;
    QString m_dataStore;
    QString m_idsStore;
};
