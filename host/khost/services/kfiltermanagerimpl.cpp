#include "kfiltermanagerimpl.h"

#include <runlib/kcc.h>

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

namespace applib {

KFilterManagerImpl::KFilterManagerImpl(std::function<khost::HostConfig()> config)
    : m_config(std::move(config))
{
}

QVariantMap KFilterManagerImpl::cacheFilters(qint64 projectId)
{
    const khost::HostConfig config = m_config();
    const QString key = QString::number(projectId);
    if (config.cacheFilters.contains(key))
        return config.cacheFilters.value(key).toMap();
    return config.filters.value(key).toMap();
}

QVariantMap KFilterManagerImpl::filters(qint64 projectId)
{
    return m_config().filters.value(QString::number(projectId)).toMap();
}

QString KFilterManagerImpl::filterMd5(const QVariantMap& filters)
{
    const QByteArray json =
        QJsonDocument(QJsonObject::fromVariantMap(filters)).toJson(QJsonDocument::Compact);
    return QString::fromLatin1(QCryptographicHash::hash(json, QCryptographicHash::Md5).toHex());
}

void KFilterManagerImpl::addFilterChangedCallback(qint64 projectId,
                                                  std::function<void(qint64)> callback)
{
    if (!callback)
        return;
    std::lock_guard<std::mutex> locker(m_mutex);
    m_callbacks[projectId].append(callback);
}

void KFilterManagerImpl::fireFiltersChanged(qint64 projectId)
{
    QList<std::function<void(qint64)>> callbacks;
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        callbacks = m_callbacks.value(projectId);
    }
    // Without the lock: a callback may register further callbacks or read the filters.
    for (const auto& callback : callbacks)
        callback(projectId);
}

bool KFilterManagerImpl::parseIdList(const QByteArray& list, QStringList& ids)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(list, &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray())
        return false;
    QStringList out;
    for (const QJsonValue value : doc.array()) {
        // The parser keeps integers that fit 64 bits exact (as qlonglong); other numbers
        // arrive as doubles and are taken only when they are whole and in range.
        const QVariant v = value.toVariant();
        if (v.userType() == QMetaType::LongLong || v.userType() == QMetaType::Int) {
            out.append(QString::number(v.toLongLong()));
        } else if (value.isDouble()) {
            const double d = value.toDouble();
            if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 ||
                d >= 9223372036854775808.0)
                continue;
            out.append(QString::number(static_cast<qint64>(d)));
        } else if (value.isString()) {
            bool ok = false;
            const qint64 id = value.toString().toLongLong(&ok);
            if (ok)
                out.append(QString::number(id));
        }
    }
    ids = out;
    return true;
}

// The ids the host holds are the list its configuration is read through: the one stored
// for the project's current filters ("ids/" + their filter key). Not the library's ids
// cache record: a workflow rewrites that with the new answer before it downloads, so it
// could never differ from the answer the library compares it with.
bool KFilterManagerImpl::cachedIds(qint64 projectId, QStringList& ids)
{
    runlib::kcc::ReadOptions options;
    options.store = QStringLiteral("kpx_%1_ids").arg(projectId);
    const QVariant list = runlib::kcc::flushRead(
        QStringLiteral("ids/") + filterMd5(filters(projectId)), QVariant(), options);
    if (!list.isValid() || list.isNull())
        return false;
    return parseIdList(list.toByteArray(), ids);
}

void KFilterManagerImpl::dataWritten()
{
    ++m_dataWritten;
}

}  // namespace applib
