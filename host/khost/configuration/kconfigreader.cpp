#include "kconfigreader.h"

#include <khost/services/ktargetedids.h>
#include <runlib/kcc.h>

#include <QJsonArray>
#include <QJsonDocument>

namespace khost {

namespace {

QString dataStore(qint64 projectId)
{
    return QStringLiteral("kpx_%1_data").arg(projectId);
}

QString keyStore(qint64 projectId)
{
    return QStringLiteral("kpx_%1_id_key").arg(projectId);
}

void report(KConfigReader::Status* status, KConfigReader::Status value)
{
    if (status) {
        *status = value;
    }
}

const QString kVersionKey = QStringLiteral("config/ver");

bool isVersion(const QVariant& stored)
{
    return stored.isValid() && !stored.isNull() && stored.toString().toLongLong() > 0;
}

bool targeted(qint64 projectId, qint64 itemId)
{
    return khost::KTargetedIds::current(projectId)->contains(itemId);
}

}  // namespace

KConfigReader::KConfigReader(qint64 projectId) : m_projectId(projectId) {}

std::optional<QString> KConfigReader::field(qint64 itemId, const char* name, Status* status) const
{
    report(status, Status::Absent);
    runlib::kcc::IStoreService* store = runlib::kcc::service();
    if (!store || itemId <= 0) {
        return std::nullopt;
    }
    // The digest, the field and the version in one read: an item exists exactly when it
    // has a digest, and a write between two single reads could otherwise pair a removed
    // item's digest with nothing.
    const QString id = QString::number(itemId);
    const QString md5Key = id + QStringLiteral("/md5");
    const QString fieldKey = id + QLatin1Char('/') + QLatin1String(name);
    runlib::kcc::ReadOptions options;
    options.store = dataStore(m_projectId);
    QVariantMap out;
    if (!store->batchRead({md5Key, fieldKey, kVersionKey}, options, out)) {
        return std::nullopt;
    }
    const QVariant md5 = out.value(md5Key);
    if (!md5.isValid() || md5.isNull()) {
        report(status, isVersion(out.value(kVersionKey)) ? Status::Absent : Status::NeverSynced);
        return std::nullopt;
    }
    if (!targeted(m_projectId, itemId)) {
        report(status, Status::NotTargeted);
        return std::nullopt;
    }
    report(status, Status::Found);
    const QVariant text = out.value(fieldKey);
    return text.isNull() ? QString() : text.toString();
}

bool KConfigReader::hasStoredVersion() const
{
    runlib::kcc::ReadOptions options;
    options.store = dataStore(m_projectId);
    return isVersion(runlib::kcc::flushRead(kVersionKey, QVariant(), options));
}

std::optional<QString> KConfigReader::value(qint64 itemId, Status* status) const
{
    return field(itemId, "value", status);
}

std::optional<QString> KConfigReader::attrs(qint64 itemId, Status* status) const
{
    return field(itemId, "attrs", status);
}

std::optional<qint64> KConfigReader::idOfKey(const QString& key, Status* status) const
{
    report(status, Status::Absent);
    if (key.isEmpty()) {
        return std::nullopt;
    }
    runlib::kcc::ReadOptions options;
    options.store = keyStore(m_projectId);
    const QVariant stored = runlib::kcc::flushRead(key, QVariant(), options);
    bool ok = false;
    const qint64 id = stored.toString().toLongLong(&ok);
    if (!stored.isValid() || !ok || id <= 0) {
        if (runlib::kcc::service() && !hasStoredVersion()) {
            report(status, Status::NeverSynced);
        }
        return std::nullopt;
    }
    if (!targeted(m_projectId, id)) {
        report(status, Status::NotTargeted);
        return std::nullopt;
    }
    report(status, Status::Found);
    return id;
}

std::optional<QString> KConfigReader::valueOfKey(const QString& key, Status* status) const
{
    const std::optional<qint64> id = idOfKey(key, status);
    return id ? value(*id, status) : std::nullopt;
}

std::optional<QString> KConfigReader::attrsOfKey(const QString& key, Status* status) const
{
    const std::optional<qint64> id = idOfKey(key, status);
    return id ? attrs(*id, status) : std::nullopt;
}

QString KConfigReader::text(const QString& key, const QString& defaultValue, Status* status) const
{
    const std::optional<QString> stored = valueOfKey(key, status);
    return stored ? *stored : defaultValue;
}

qint64 KConfigReader::integer(const QString& key, qint64 defaultValue, Status* status) const
{
    const std::optional<QString> stored = valueOfKey(key, status);
    if (!stored) {
        return defaultValue;
    }
    bool ok = false;
    const qint64 number = stored->trimmed().toLongLong(&ok, 10);
    report(status, ok ? Status::Found : Status::WrongType);
    return ok ? number : defaultValue;
}

bool KConfigReader::boolean(const QString& key, bool defaultValue, Status* status) const
{
    const std::optional<QString> stored = valueOfKey(key, status);
    if (!stored) {
        return defaultValue;
    }
    const QString literal = stored->trimmed();
    if (literal == QLatin1String("true") || literal == QLatin1String("false")) {
        report(status, Status::Found);
        return literal == QLatin1String("true");
    }
    report(status, Status::WrongType);
    return defaultValue;
}

QJsonValue KConfigReader::json(const QString& key, const QJsonValue& defaultValue,
                               Status* status) const
{
    const std::optional<QString> stored = valueOfKey(key, status);
    if (!stored) {
        return defaultValue;
    }
    // Qt 5's parser takes only an object or an array at the top, so a scalar is read as
    // the one element of an array around it.
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson('[' + stored->toUtf8() + ']', &error);
    if (error.error != QJsonParseError::NoError || document.array().size() != 1) {
        report(status, Status::WrongType);
        return defaultValue;
    }
    report(status, Status::Found);
    return document.array().at(0);
}

QString KConfigReader::translation(const QString& placeholder, const QString& locale,
                                   const QString& fallbackLocale, Status* status) const
{
    runlib::kcc::ReadOptions options;
    options.store = dataStore(m_projectId);
    for (const QString& candidate : {locale, fallbackLocale}) {
        if (candidate.isEmpty() || placeholder.isEmpty()) {
            continue;
        }
        const QVariant text =
            runlib::kcc::flushRead(candidate + QLatin1Char('/') + placeholder, QVariant(), options);
        if (text.isValid() && !text.isNull()) {
            report(status, Status::Found);
            return text.toString();
        }
    }
    report(status,
           runlib::kcc::service() && !hasStoredVersion() ? Status::NeverSynced : Status::Absent);
    return QString();
}

}  // namespace khost
