#include "kfullconfigresolver.h"

#include "base/klog.h"
#include "resolve/kitemdigest.h"
#include "resolve/kverificationparser.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QStringBuilder>

namespace {

const char kItemTag[] = "`anonymous-namespace'::generateSingleItem";
const char kI18nTag[] = "`anonymous-namespace'::generateSinglei18nData";

// Byte measure of one item: UTF-8 lengths of the attrs, value and key that are present.
// Its fields go to the data map, at `position` when the id already has a record there
// (else a new record, whose position is returned in `position`), its key to the key index.
// The data map reads the field texts from the item object itself when it is written.
qint64 generateSingleItem(const QJsonObject& item, const QString& id, int& position,
                          FullResolveResult& result, ResolveError& error)
{
    if (item.isEmpty()) {
        return 0;
    }
    qint64 bytes = 0;
    quint8 fields = 0;
    const auto end = item.constEnd();
    for (const KConfigDataMap::Field field : {KConfigDataMap::Attrs, KConfigDataMap::Value}) {
        const auto it = item.constFind(KConfigDataMap::suffix(field));
        if (it != end) {
            bytes += utf8ByteLength(it.value().toString());
            fields |= 1u << field;
        }
    }
    const auto it = item.constFind(QLatin1String("key"));
    if (it != end) {
        const QString key = it.value().toString();
        QString existing;
        if (result.keyIndex.insert(key, id, &existing)) {
            const QString message = QStringLiteral("%1 key is repeated. existed id is %2, current id is %3")
                                        .arg(key, existing, id);
            KLOG_WARN(kItemTag, message);
            error.set(ResolveErrorCode::IdKeyError, message);
        }
        bytes += utf8ByteLength(key);
    }
    if (item.contains(QLatin1String("md5"))) {
        fields |= 1u << KConfigDataMap::Md5;
    }
    if (fields != 0) {
        if (position < 0) {
            position = result.data.appendItem(id);
        }
        result.data.setFieldsFrom(position, item, fields);
    }
    return bytes;
}

void generateSinglei18nData(const QJsonObject& entry, FullResolveResult& result, qint64& count)
{
    if (entry.isEmpty()) {
        return;
    }
    const auto placeholderIt = entry.constFind(QLatin1String("placeholder"));
    if (placeholderIt == entry.constEnd()) {
        return;
    }
    const QString placeholder = placeholderIt.value().toString();
    if (placeholder.isEmpty()) {
        KLOG_WARN(kI18nTag, QStringLiteral("placeholder field value is empty"));
        return;
    }
    const auto translationIt = entry.constFind(QLatin1String("translation"));
    if (translationIt == entry.constEnd()) {
        return;
    }
    const QJsonObject translation = translationIt.value().toObject();
    // QJsonObject keeps its members sorted by name: the locales come out ascending.
    const QStringList locales = translation.keys();
    if (locales.isEmpty()) {
        KLOG_WARN(kI18nTag, QStringLiteral("translation field value is empty"));
        return;
    }
    result.i18n.index.insert(QLatin1String("i18n/") + placeholder, locales);
    const QString suffix = QLatin1Char('/') + placeholder;
    for (auto it = translation.constBegin(); it != translation.constEnd(); ++it) {
        result.i18n.texts.insert(it.key() + suffix, it.value().toString());
        ++count;
    }
}

// Runs the checks and fills `result`; false when a check failed.
bool resolve(const QJsonObject& document, FullResolveResult& result, ResolveError& error)
{
    const auto verificationIt = document.constFind(QLatin1String("verification"));
    if (verificationIt == document.constEnd()) {
        error.set(ResolveErrorCode::VerificationInfoPraseError,
                  QStringLiteral("verification field can not find"));
        return false;
    }
    const VerificationInfo info = parseVerificationInfo(verificationIt.value().toObject(), error);
    if (!error.passed()) {
        return false;
    }
    result.verification = info;

    const QJsonValue i18nValue = document.value(QLatin1String("i18n"));
    if (i18nValue.isArray()) {
        const QJsonArray entries = i18nValue.toArray();
        if (!entries.isEmpty()) {
            // The server measures the array as compact JSON; so must we.
            const qint64 measure = QJsonDocument(entries).toJson(QJsonDocument::Compact).size();
            if (measure != info.i18nTotalBytes) {
                error.set(ResolveErrorCode::ConfigVerifyFailed,
                          QStringLiteral("i18n total bytes verify failed. supposed bytes: %1, real bytes: %2.")
                              .arg(info.i18nTotalBytes)
                              .arg(measure));
                return false;
            }
            qint64 count = 0;
            for (const QJsonValue& entry : entries) {
                generateSinglei18nData(entry.toObject(), result, count);
            }
            if (count != info.i18nCount) {
                error.set(ResolveErrorCode::ConfigVerifyFailed,
                          QStringLiteral("i18n count verify failed. supposed count: %1, real count: %2.")
                              .arg(info.i18nCount)
                              .arg(count));
                return false;
            }
        }
    }

    const auto groupsIt = document.constFind(QLatin1String("module_groups"));
    const auto modulesIt = document.constFind(QLatin1String("modules"));
    const QJsonObject groups =
        groupsIt != document.constEnd() ? groupsIt.value().toObject() : QJsonObject();
    const QJsonObject modules =
        modulesIt != document.constEnd() ? modulesIt.value().toObject() : QJsonObject();
    if (groupsIt != document.constEnd() && groups.size() != info.moduleGroupCount) {
        error.set(ResolveErrorCode::ConfigVerifyFailed,
                  QStringLiteral("module group count verify failed. supposed count: %1, real count: %2.")
                      .arg(info.moduleGroupCount)
                      .arg(groups.size()));
        return false;
    }
    if (modulesIt != document.constEnd() && modules.size() != info.moduleCount) {
        error.set(ResolveErrorCode::ConfigVerifyFailed,
                  QStringLiteral("module count verify failed. supposed count: %1, real count: %2.")
                      .arg(info.moduleCount)
                      .arg(modules.size()));
        return false;
    }

    result.data.reserveItems(groups.size() + modules.size());
    result.keyIndex.reserve(groups.size() + modules.size());
    qint64 bytes = 0;
    // Ids are unique within a section, not across the two: a module sharing its id with
    // a module group lands on the group's record (its fields replacing the group's), as
    // it would on the same keys of a map.
    QHash<QString, int> groupPositions;
    for (const QJsonObject* section : {&groups, &modules}) {
        const bool isModules = section == &modules;
        for (auto it = section->constBegin(); it != section->constEnd(); ++it) {
            const QJsonValue value = it.value();
            if (!value.isObject()) {
                continue;
            }
            const QJsonObject item = value.toObject();
            if (item.isEmpty()) {
                continue;
            }
            const QString id = it.key();
            int position =
                isModules && !groupPositions.isEmpty() ? groupPositions.value(id, -1) : -1;
            bytes += generateSingleItem(item, id, position, result, error);
            if (!isModules && position >= 0) {
                groupPositions.insert(id, position);
            }
        }
    }
    if (bytes != info.totalBytes) {
        error.set(ResolveErrorCode::ConfigVerifyFailed,
                  QStringLiteral("total bytes verify failed. supposed bytes: %1, real bytes: %2.")
                      .arg(info.totalBytes)
                      .arg(bytes));
        return false;
    }

    putCounters(info, result.data, result.i18n);
    return true;
}

}  // namespace

FullResolveResult resolveFullConfig(const QJsonObject& document, qint64 projectId,
                                    ResolveError& error)
{
    FullResolveResult result;
    result.projectId = projectId;
    if (!resolve(document, result, error)) {
        // The checks stop half-way; drop what was gathered so nothing partial can reach the store.
        FullResolveResult failed;
        failed.projectId = projectId;
        failed.verification = result.verification;
        return failed;
    }
    return result;
}
