#include "kfullconfigresolver.h"

#include "base/klog.h"
#include "json/kjsonindex.h"
#include "resolve/kitemdigest.h"
#include "resolve/kverificationparser.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QStringBuilder>

#include <cstring>

namespace {

const char kItemTag[] = "`anonymous-namespace'::generateSingleItem";
const char kI18nTag[] = "`anonymous-namespace'::generateSinglei18nData";

// Byte measure of one item: UTF-8 lengths of the attrs, value and key that are present.
// Its fields go to the data map, at `position` when the id already has a record there
// (else a new record, whose position is returned in `position`), its key to the key index.
// String fields stay in the document text; the data map decodes them when it is walked.
// A member named twice counts with the value QJsonObject keeps.
qint64 generateSingleItem(const KJsonIndex& document, int item, const QString& id, int& position,
                          FullResolveResult& result, ResolveError& error)
{
    int found[KConfigDataMap::kFieldCount] = {-1, -1, -1};
    int keyToken = -1;
    bool repeated = false;
    const auto take = [&repeated](int& slot, int token) {
        repeated = repeated || slot >= 0;
        slot = token;
    };
    const int stop = document.next(item);
    for (int t = item + 1; t < stop; t = document.next(t + 1)) {
        if (document.keyEquals(t, QLatin1String("attrs"))) {
            take(found[KConfigDataMap::Attrs], t + 1);
        } else if (document.keyEquals(t, QLatin1String("value"))) {
            take(found[KConfigDataMap::Value], t + 1);
        } else if (document.keyEquals(t, QLatin1String("md5"))) {
            take(found[KConfigDataMap::Md5], t + 1);
        } else if (document.keyEquals(t, QLatin1String("key"))) {
            take(keyToken, t + 1);
        }
    }
    if (repeated) {
        // A member named twice: the one QJsonObject keeps.
        found[KConfigDataMap::Attrs] = document.find(item, QLatin1String("attrs"));
        found[KConfigDataMap::Value] = document.find(item, QLatin1String("value"));
        found[KConfigDataMap::Md5] = document.find(item, QLatin1String("md5"));
        keyToken = document.find(item, QLatin1String("key"));
    }
    qint64 bytes = 0;
    for (const KConfigDataMap::Field field : {KConfigDataMap::Attrs, KConfigDataMap::Value}) {
        if (found[field] >= 0) {
            bytes += document.stringUtf8Length(found[field]);
        }
    }
    if (keyToken >= 0) {
        const QString key = document.string(keyToken);
        QString existing;
        if (result.keyIndex.insert(key, id, &existing)) {
            const QString message =
                QStringLiteral("%1 key is repeated. existed id is %2, current id is %3")
                    .arg(key, existing, id);
            KLOG_WARN(kItemTag, message);
            error.set(ResolveErrorCode::IdKeyError, message);
        }
        bytes += document.stringUtf8Length(keyToken);
    }
    if (found[KConfigDataMap::Attrs] >= 0 || found[KConfigDataMap::Value] >= 0 ||
        found[KConfigDataMap::Md5] >= 0) {
        if (position < 0) {
            position = result.data.appendItem(id);
        }
        for (int field = 0; field < KConfigDataMap::kFieldCount; ++field) {
            const int token = found[field];
            if (token < 0) {
                continue;
            }
            if (document.type(token) == KJsonIndex::String) {
                result.data.setDocumentField(position, KConfigDataMap::Field(field),
                                             document.stringSlice(token));
            } else {
                // Not a text: read as an empty one, as QJsonValue::toString does.
                result.data.setField(position, KConfigDataMap::Field(field), QStringView());
            }
        }
    }
    return bytes;
}

// The value at `token` as Qt's parser reads it (it accepted the whole text, so it
// accepts the part): for the small blocks the resolver reads as QJson values.
QJsonValue parsedValue(const KJsonIndex& document, int token)
{
    if (token < 0) {
        return QJsonValue(QJsonValue::Undefined);
    }
    switch (document.type(token)) {
        case KJsonIndex::Object:
            return QJsonDocument::fromJson(document.rawValue(token)).object();
        case KJsonIndex::Array:
            return QJsonDocument::fromJson(document.rawValue(token)).array();
        default:
            return document.toJsonValue(token);
    }
}

bool ledByMark(const KJsonIndex& document, int token)
{
    const KJsonIndex::Slice slice = document.stringSlice(token);
    return !slice.escaped && slice.length >= 3 &&
           std::memcmp(document.text().constData() + slice.offset, "\xef\xbb\xbf", 3) == 0;
}

// The value at `token` with its texts as the document holds them (KJsonIndex::decodeText:
// a leading byte order mark kept), member names as Qt reads them; `droppedKeyBytes`
// grows by the marks those names lost, for a measure of the text the service wrote.
QJsonValue heldValue(const KJsonIndex& document, int token, qint64& droppedKeyBytes)
{
    switch (document.type(token)) {
        case KJsonIndex::String: {
            const KJsonIndex::Slice slice = document.stringSlice(token);
            return KJsonIndex::decodeText(document.text().constData() + slice.offset, slice.length,
                                          slice.escaped);
        }
        case KJsonIndex::Array: {
            QJsonArray array;
            for (const int element : document.elements(token)) {
                array.append(heldValue(document, element, droppedKeyBytes));
            }
            return array;
        }
        case KJsonIndex::Object: {
            QJsonObject object;
            for (const KJsonIndex::Member& member : document.members(token)) {
                if (ledByMark(document, member.key)) {
                    droppedKeyBytes += 3;
                }
                object.insert(document.string(member.key),
                              heldValue(document, member.value, droppedKeyBytes));
            }
            return object;
        }
        default:
            return document.toJsonValue(token);
    }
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
bool resolve(const KJsonIndex& document, FullResolveResult& result, ResolveError& error)
{
    const int root = KJsonIndex::kRoot;
    const int verification = document.find(root, QLatin1String("verification"));
    if (verification < 0) {
        error.set(ResolveErrorCode::VerificationInfoPraseError,
                  QStringLiteral("verification field can not find"));
        return false;
    }
    const VerificationInfo info =
        parseVerificationInfo(parsedValue(document, verification).toObject(), error);
    if (!error.passed()) {
        return false;
    }
    result.verification = info;

    const int i18nToken = document.find(root, QLatin1String("i18n"));
    qint64 droppedKeyBytes = 0;
    const QJsonValue i18nValue = i18nToken >= 0 && document.type(i18nToken) == KJsonIndex::Array
                                     ? heldValue(document, i18nToken, droppedKeyBytes)
                                     : parsedValue(document, i18nToken);
    if (i18nValue.isArray()) {
        const QJsonArray entries = i18nValue.toArray();
        if (!entries.isEmpty()) {
            // The server measures the array as compact JSON; so must we, with the byte
            // order marks of the texts it holds.
            const qint64 measure =
                QJsonDocument(entries).toJson(QJsonDocument::Compact).size() + droppedKeyBytes;
            if (measure != info.i18nTotalBytes) {
                error.set(ResolveErrorCode::ConfigVerifyFailed,
                          QStringLiteral(
                              "i18n total bytes verify failed. supposed bytes: %1, real bytes: %2.")
                              .arg(info.i18nTotalBytes)
                              .arg(measure));
                return false;
            }
            qint64 count = 0;
            for (const QJsonValue& entry : entries) {
                generateSinglei18nData(entry.toObject(), result, count);
            }
            if (count != info.i18nCount) {
                error.set(
                    ResolveErrorCode::ConfigVerifyFailed,
                    QStringLiteral("i18n count verify failed. supposed count: %1, real count: %2.")
                        .arg(info.i18nCount)
                        .arg(count));
                return false;
            }
        }
    }

    const int groupsToken = document.find(root, QLatin1String("module_groups"));
    const int modulesToken = document.find(root, QLatin1String("modules"));
    // Members in QJsonObject's order; a section that is not an object has none.
    const QVector<KJsonIndex::Member> groups =
        groupsToken >= 0 ? document.members(groupsToken) : QVector<KJsonIndex::Member>();
    const QVector<KJsonIndex::Member> modules =
        modulesToken >= 0 ? document.members(modulesToken) : QVector<KJsonIndex::Member>();
    if (groupsToken >= 0 && groups.size() != info.moduleGroupCount) {
        error.set(
            ResolveErrorCode::ConfigVerifyFailed,
            QStringLiteral("module group count verify failed. supposed count: %1, real count: %2.")
                .arg(info.moduleGroupCount)
                .arg(groups.size()));
        return false;
    }
    if (modulesToken >= 0 && modules.size() != info.moduleCount) {
        error.set(ResolveErrorCode::ConfigVerifyFailed,
                  QStringLiteral("module count verify failed. supposed count: %1, real count: %2.")
                      .arg(info.moduleCount)
                      .arg(modules.size()));
        return false;
    }

    result.data.setDocumentText(document.text());
    result.data.reserveItems(groups.size() + modules.size());
    result.keyIndex.reserve(groups.size() + modules.size());
    qint64 bytes = 0;
    // Ids are unique within a section, not across the two: a module sharing its id with
    // a module group lands on the group's record (its fields replacing the group's), as
    // it would on the same keys of a map.
    QHash<QString, int> groupPositions;
    for (const QVector<KJsonIndex::Member>* section : {&groups, &modules}) {
        const bool isModules = section == &modules;
        for (const KJsonIndex::Member& member : *section) {
            // Not an object, or an empty one: nothing to store.
            if (document.type(member.value) != KJsonIndex::Object ||
                document.next(member.value) == member.value + 1) {
                continue;
            }
            const QString id = document.string(member.key);
            int position =
                isModules && !groupPositions.isEmpty() ? groupPositions.value(id, -1) : -1;
            bytes += generateSingleItem(document, member.value, id, position, result, error);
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

FullResolveResult resolveFullConfig(const KJsonIndex& document, qint64 projectId,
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
