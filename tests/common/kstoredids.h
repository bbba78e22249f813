// The ids list a sync stores beside a project's items ("ids/" + filter key, with its
// expiry), written straight into the store for tests that build a project's stores by
// hand: without it no stored item applies to the client.
#pragma once

#include <applib/applib.h>
#include <applib/kifiltermanager.h>
#include <runlib/kcc.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QList>

namespace khosttest {

// The filter key of the project's current filters.
inline QString currentFilterKey(qint64 projectId)
{
    const auto filters = applib::filterManager();
    return filters ? filters->filterMd5(filters->filters(projectId)) : QString();
}

// Stores `ids` as the list of `filterKey` (default: the current filters) of the project.
// Each call writes a later expiry than the one before, as successive syncs do, and ends
// as a sync's write ends: the host's readers drop what they remember of the project.
inline bool storeIdsList(qint64 projectId, const QList<qint64>& ids,
                         const QString& filterKey = QString(), qint64 expiry = 0)
{
    static qint64 last = 0;
    if (expiry <= 0) {
        expiry = qMax(last + 1, QDateTime::currentMSecsSinceEpoch() + 7ll * 24 * 3600 * 1000);
        last = expiry;
    }
    const QString key = filterKey.isNull() ? currentFilterKey(projectId) : filterKey;
    QJsonArray array;
    for (qint64 id : ids) {
        array.append(static_cast<double>(id));
    }
    runlib::kcc::WriteOptions options;
    options.store = QStringLiteral("kpx_%1_ids").arg(projectId);
    return runlib::kcc::flushWrite(QStringLiteral("ids/") + key,
                                   QJsonDocument(array).toJson(QJsonDocument::Compact), {}, {},
                                   options) &&
           runlib::kcc::flushWrite(QStringLiteral("expiration/") + key, QString::number(expiry), {},
                                   {}, options) &&
           (applib::clearKPellixDataCache(projectId), true);
}

// The stored list of the current filters as stored, empty when there is none.
inline QByteArray currentIdsOf(qint64 projectId)
{
    runlib::kcc::ReadOptions options;
    options.store = QStringLiteral("kpx_%1_ids").arg(projectId);
    return runlib::kcc::flushRead(QStringLiteral("ids/") + currentFilterKey(projectId), QVariant(),
                                  options)
        .toByteArray();
}

}  // namespace khosttest
