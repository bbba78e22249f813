/*
 * Merges a diff document into a result, checking it against the project's locally stored data. The
 * verification block is parsed first, then byte totals and item counts are compared, and only
 * after that are the group and module sections merged, followed by the translations and the
 * counters. The steps share one result and one error, and the item sections write to the same data
 * map and key index. A failure ends the merge, and the caller then gets a fresh result in place of
 * the partial one.
 */
#include "kdiffconfigmerger.h"

#include "base/knumberconv.h"
#include "localdata/klocaldatareader.h"
#include "resolve/kitemdigest.h"
#include "resolve/kverificationparser.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QStringBuilder>

namespace {

// The low 32 bits of a stored 64-bit total, as a signed value.
qint32 low32(qint64 value)
{
    // The detour through unsigned types drops the high half: 4294967301 (2^32 + 5) becomes 5.
    return static_cast<qint32>(static_cast<quint32>(static_cast<quint64>(value)));
}

// stored + change == expected, without overflow (a sum outside 64 bits cannot match).
bool sumMatches(qint64 stored, qint64 change, qint64 expected)
{
    qint64 sum = 0;
    if (__builtin_add_overflow(stored, change, &sum)) {
        return false;
    }
    return sum == expected;
}

// One item section ("module_groups" or "modules") and the lists it fills.
struct SectionLists
{
    // Collects the added and modified ids, but is replaced by the removed ids when the section
    // removes items.
    QStringList* ids;
    QStringList* removedKeys;
    QStringList* removedIdKeys;
};

// Holds references to the caller's result and error, so both must outlive it. The methods report
// failure through the shared error, and the bool results only tell the caller whether to go on.
class DiffMerger
{
public:
    DiffMerger(qint64 projectId, DiffResolveResult& result, ResolveError& error)
        : m_reader(projectId), m_result(result), m_error(error)
    {
    }

    const KLocalDataReader& reader() const { return m_reader; }
    bool byteChecks(const QJsonObject& block);
    bool countCheck(const QJsonObject& section, const QString& name, qint32 declared,
                    qint64 stored);
    bool mergeSection(const QJsonObject& section, const SectionLists& lists);
    void mergeI18n(const QJsonObject& section);

private:
    bool added(const QJsonObject& section, const SectionLists& lists);
    bool modified(const QJsonObject& section, const SectionLists& lists);
    void modifyItem(const QString& id, const QJsonObject& item);
    bool removed(const QJsonObject& section, const SectionLists& lists);
    bool i18nAdded(const QJsonObject& added, qint64& change);
    bool i18nModified(const QJsonObject& modified);
    bool i18nRemoved(const QJsonObject& removed, qint64& change);
    void fail(const QString& message) { m_error.set(ResolveErrorCode::ConfigMergeFailed, message); }

    KLocalDataReader m_reader;
    DiffResolveResult& m_result;
    ResolveError& m_error;
};

// Compares the stored lengths plus the diff's declared changes with the totals expected after the
// merge. It needs the parsed verification info in the result and writes nothing but the error, so
// it can run before any merging.
bool DiffMerger::byteChecks(const QJsonObject& block)
{
    if (block.isEmpty()) {
        m_error.set(ResolveErrorCode::VerificationInfoPraseError,
                    QStringLiteral("verification info is empty"));
        return false;
    }
    const auto changeIt = block.constFind(QLatin1String("change_bytes"));
    // Only change_bytes is required to be present, and it is required even when the total covers
    // the config alone and config_change_bytes is compared instead.
    if (changeIt == block.constEnd()) {
        m_error.set(
            ResolveErrorCode::VerificationInfoPraseError,
            QStringLiteral("verification can not find %1").arg(QLatin1String("change_bytes")));
        return false;
    }
    const qint32 changeBytes = kpellix::jsonToInt32(changeIt.value());
    const qint32 configChangeBytes =
        kpellix::jsonToInt32(block.value(QLatin1String("config_change_bytes")));
    const qint32 i18nChangeBytes =
        kpellix::jsonToInt32(block.value(QLatin1String("i18n_change_bytes")));

    const VerificationInfo& info = m_result.verification;
    // The change has to cover the same data as the declared total, so configOnlyTotal picks which
    // of the two figures is added.
    const qint32 change = info.configOnlyTotal ? configChangeBytes : changeBytes;
    const qint32 local = low32(m_reader.configLength());
    // The sum is taken in 64 bits because two 32-bit values can exceed 32: 2147483647 + 1 must
    // give 2147483648 and not wrap to a negative number.
    if (qint64(local) + change != info.totalBytes) {
        m_error.set(
            ResolveErrorCode::ConfigVerifyFailed,
            QStringLiteral(
                "total bytes verify failed. total bytes:%1, change bytes:%2, local total bytes:%3")
                .arg(info.totalBytes)
                .arg(change)
                .arg(local));
        return false;
    }
    const qint32 i18nLocal = low32(m_reader.i18nLength());
    // The translations are checked against their own total, so a config total that fits does not
    // hide a mismatch here.
    if (qint64(i18nLocal) + i18nChangeBytes != info.i18nTotalBytes) {
        m_error.set(ResolveErrorCode::ConfigVerifyFailed,
                    QStringLiteral("i18n total bytes verify failed. i18n total bytes:%1, i18n "
                                   "change bytes:%2, i18n local total bytes:%3")
                        .arg(info.i18nTotalBytes)
                        .arg(i18nChangeBytes)
                        .arg(i18nLocal));
        return false;
    }
    return true;
}

// Checks that the stored count plus the section's net change gives the declared count. With 10
// stored, 3 added and 1 removed, the change is 2 and the declared count must be 12. Modified items
// do not alter the count.
bool DiffMerger::countCheck(const QJsonObject& section, const QString& name, qint32 declared,
                            qint64 stored)
{
    qint64 change = section.value(QLatin1String("added")).toObject().size();
    // The presence of removed_objs decides which form is counted, even if it is an empty object;
    // the two forms are not added together.
    if (section.contains(QLatin1String("removed_objs"))) {
        change -= section.value(QLatin1String("removed_objs")).toObject().size();
    } else {
        change -= section.value(QLatin1String("removed")).toArray().size();
    }
    if (!sumMatches(stored, change, declared)) {
        m_error.set(
            ResolveErrorCode::ConfigVerifyFailed,
            QStringLiteral(
                "%1 count verify failed. supposed count: %2, local count: %3, change count: %4")
                .arg(name)
                .arg(declared)
                .arg(stored)
                .arg(change));
        return false;
    }
    return true;
}

bool DiffMerger::mergeSection(const QJsonObject& section, const SectionLists& lists)
{
    // The order matters: removed() comes last because it may replace the id list that the two
    // steps before it append to. The chain stops at the first failure.
    return added(section, lists) && modified(section, lists) && removed(section, lists);
}

bool DiffMerger::added(const QJsonObject& section, const SectionLists& lists)
{
    const QJsonObject items = section.value(QLatin1String("added")).toObject();
    if (items.isEmpty()) {
        return true;
    }
    // All ids are tested before the first write, so a diff whose items are already stored is
    // refused here instead of overwriting them.
    if (!m_reader.allAbsent(items.keys())) {
        fail(QStringLiteral("added targets already exist"));
        return false;
    }
    for (auto it = items.constBegin(); it != items.constEnd(); ++it) {
        const QString id = it.key();
        const QJsonObject item = it.value().toObject();
        const auto end = item.constEnd();
        for (int field = 0; field < KConfigDataMap::kFieldCount; ++field) {
            const auto member =
                item.constFind(KConfigDataMap::suffix(KConfigDataMap::Field(field)));
            // A member that is absent leaves its field unset, while one that is not a string is
            // stored as an empty text. setItemField() is used because both sections fill one map,
            // where an id may already have a record.
            if (member != end) {
                m_result.data.setItemField(id, KConfigDataMap::Field(field),
                                           member.value().toString());
            }
        }
        // The index leads from an item's key to its id; an item without a key gets no entry.
        const auto member = item.constFind(QLatin1String("key"));
        if (member != end) {
            m_result.keyIndex.insert(member.value().toString(), id);
        }
        lists.ids->append(id);
    }
    return true;
}

bool DiffMerger::modified(const QJsonObject& section, const SectionLists& lists)
{
    const QJsonObject items = section.value(QLatin1String("modified")).toObject();
    if (items.isEmpty()) {
        return true;
    }
    if (!m_reader.allPresent(items.keys())) {
        fail(QStringLiteral("modified targets not found"));
        return false;
    }
    // Every member is processed even after a digest mismatch; the last mismatch is reported.
    for (auto it = items.constBegin(); it != items.constEnd(); ++it) {
        const QString id = it.key();
        modifyItem(id, it.value().toObject());
        lists.ids->append(id);
    }
    // The error had passed when the merge reached this step, so a failure seen here comes from one
    // of the items above.
    return m_error.passed();
}

// Completes a changed item with its stored texts, verifies the digest of the combination and then
// updates the key index. After a digest mismatch it returns before touching the index, and the
// loop in modified() goes on with the next item.
void DiffMerger::modifyItem(const QString& id, const QJsonObject& item)
{
    // An item without members changes nothing here, yet modified() still lists its id as changed.
    if (item.isEmpty()) {
        return;
    }
    const auto end = item.constEnd();
    QString attrs = item.value(QLatin1String("attrs")).toString();
    QString value = item.value(QLatin1String("value")).toString();
    // An empty text is treated like an absent one: the stored text stands in for it. If a diff
    // carries only a new value, the digest is computed over the stored attrs and that new value.
    if (attrs.isEmpty()) {
        attrs = m_reader.attrs(id);
    }
    if (value.isEmpty()) {
        value = m_reader.value(id);
    }
    const auto md5It = item.constFind(QLatin1String("md5"));
    // The texts are recorded only for an item that carries an md5, and then all three fields are
    // written, including one filled in from the store. Without an md5 only the key handling below
    // takes effect.
    if (md5It != end) {
        const QString md5 = md5It.value().toString();
        if (!digestsEqual(md5, itemDigest(id, attrs, value))) {
            fail(QStringLiteral("md5 Verify failed.id:") + id);
            return;
        }
        m_result.data.setItemField(id, KConfigDataMap::Attrs, attrs);
        m_result.data.setItemField(id, KConfigDataMap::Value, value);
        m_result.data.setItemField(id, KConfigDataMap::Md5, md5);
    }
    QString replacedKey;
    const auto replacedIt = item.constFind(QLatin1String("replaced_key"));
    if (replacedIt != end) {
        replacedKey = replacedIt.value().toString();
        // Replaced keys of both kinds go to one list: the key index is one store.
        m_result.groupRemovedIdKeys.append(replacedKey);
    }
    QString key;
    const auto keyIt = item.constFind(QLatin1String("key"));
    if (keyIt != end) {
        key = keyIt.value().toString();
        // With replaced_key "a" and key "b", "a" is now listed for removal and "b" points to the
        // id.
        m_result.keyIndex.insert(key, id);
    }
    // The test for an empty key is needed because an item with neither member leaves both strings
    // empty, and they would compare equal.
    if (!replacedKey.isEmpty() && replacedKey == key) {
        // The key did not change: neither delete nor rewrite its index entry.
        m_result.groupRemovedIdKeys.removeOne(replacedKey);
        m_result.keyIndex.remove(key);
    }
}

// Takes the removed ids from the object form or, when that is empty or absent, from the plain
// array. It turns them into store keys and makes them the section's id list.
bool DiffMerger::removed(const QJsonObject& section, const SectionLists& lists)
{
    const QJsonObject objects = section.value(QLatin1String("removed_objs")).toObject();
    QStringList ids;
    if (!objects.isEmpty()) {
        ids = objects.keys();
    } else {
        const QJsonArray array = section.value(QLatin1String("removed")).toArray();
        if (array.isEmpty()) {
            // Nothing is removed: the added and modified ids stay the section's changed ids.
            return true;
        }
        ids.reserve(array.size());
        for (const QJsonValue& element : array) {
            ids.append(element.toString());
        }
    }
    // This runs before any key is listed, so one unknown id rejects the whole removal.
    if (!m_reader.allPresent(ids)) {
        fail(QStringLiteral("removed targets not found"));
        return false;
    }
    for (const QString& id : qAsConst(ids)) {
        // Removing id "42" lists "42/md5", "42/attrs" and "42/value", whichever fields the item
        // has. The endings must match KConfigDataMap::suffix(), or the stored entries would not be
        // found.
        lists.removedKeys->append(QString(id % QLatin1String("/md5")));
        lists.removedKeys->append(QString(id % QLatin1String("/attrs")));
        lists.removedKeys->append(QString(id % QLatin1String("/value")));
    }
    // Only the object form names the keys of the removed items.
    for (auto it = objects.constBegin(); it != objects.constEnd(); ++it) {
        const QJsonObject object = it.value().toObject();
        const auto keyIt = object.constFind(QLatin1String("key"));
        if (keyIt != object.constEnd()) {
            lists.removedIdKeys->append(keyIt.value().toString());
        }
    }
    *lists.ids = ids;
    return true;
}

void DiffMerger::mergeI18n(const QJsonObject& section)
{
    // Counts texts, meaning pairs of locale and placeholder, and not placeholders. Added texts
    // raise it, removed ones lower it and modified ones leave it alone; after a failed step it
    // holds what was counted up to that point.
    qint64 change = 0;
    // Each step runs only when the one before it succeeded.
    if (!section.isEmpty() && i18nAdded(section.value(QLatin1String("added")).toObject(), change) &&
        i18nModified(section.value(QLatin1String("modified")).toObject())) {
        // The result can be ignored because a failure is already in the shared error, which
        // merge() tests afterwards.
        i18nRemoved(section.value(QLatin1String("removed_objs")).toObject(), change);
    }
    // Made whether or not a step failed: its message then replaces the step's own.
    const qint64 stored = m_reader.i18nCount();
    const qint32 declared = m_result.verification.i18nCount;
    // An empty section is checked too: with a change of 0, the stored count itself must equal the
    // declared one.
    if (!sumMatches(stored, change, declared)) {
        m_error.set(
            ResolveErrorCode::ConfigVerifyFailed,
            QStringLiteral(
                "i18n count verify failed. supposed count: %1, local count: %2, change count: %3")
                .arg(declared)
                .arg(stored)
                .arg(change));
    }
}

// Adds new texts and extends each placeholder's list of locales. Placeholder "hello" with a
// translation for "en" gives the text key "en/hello" and puts "en" in the list under "i18n/hello".
bool DiffMerger::i18nAdded(const QJsonObject& added, qint64& change)
{
    for (auto it = added.constBegin(); it != added.constEnd(); ++it) {
        const QString placeholder = it.key();
        const QJsonObject entry = it.value().toObject();
        const auto translationIt = entry.constFind(QLatin1String("translation"));
        if (translationIt == entry.constEnd()) {
            fail(QStringLiteral("addedObj can not find translation field"));
            return false;
        }
        const QJsonObject translation = translationIt.value().toObject();
        // Skipping here keeps the placeholder's index entry out of the result, as there is no
        // locale to add.
        if (translation.isEmpty()) {
            continue;
        }
        const QString indexKey = QLatin1String("i18n/") + placeholder;
        const QString suffix = QLatin1Char('/') + placeholder;
        // The list starts from the stored locales because the index entry is written as a whole;
        // starting empty would lose the locales already known.
        QStringList locales = m_reader.stringList(indexKey);
        for (auto tr = translation.constBegin(); tr != translation.constEnd(); ++tr) {
            const QString locale = tr.key();
            const QString key = locale + suffix;
            // A stored text that is empty counts as absent, so it can be added again.
            if (!m_reader.text(key).isEmpty()) {
                fail(QStringLiteral("added targets already exist"));
                return false;
            }
            m_result.i18n.texts.insert(key, tr.value().toString());
            // A locale listed without a stored text is not listed twice.
            if (!locales.contains(locale)) {
                locales.append(locale);
            }
            ++change;
        }
        m_result.i18n.index.insert(indexKey, locales);
    }
    return true;
}

// Replaces existing texts only, so neither the locale index nor the count changes.
bool DiffMerger::i18nModified(const QJsonObject& modified)
{
    for (auto it = modified.constBegin(); it != modified.constEnd(); ++it) {
        const QString suffix = QLatin1Char('/') + it.key();
        const QJsonObject entry = it.value().toObject();
        const auto translationIt = entry.constFind(QLatin1String("translation"));
        if (translationIt == entry.constEnd()) {
            fail(QStringLiteral("modifiedObj can not find translation field"));
            return false;
        }
        const QJsonObject translation = translationIt.value().toObject();
        for (auto tr = translation.constBegin(); tr != translation.constEnd(); ++tr) {
            const QString key = tr.key() + suffix;
            // Looks at the stored text and not at the result, so a text added by this same diff
            // does not count as an existing target.
            if (m_reader.text(key).isEmpty()) {
                fail(QStringLiteral("modify targets not found"));
                return false;
            }
            const QString text = tr.value().toString();
            // An empty new text is skipped, which leaves the stored one in place; its target must
            // exist all the same.
            if (!text.isEmpty()) {
                m_result.i18n.texts.insert(key, text);
            }
        }
    }
    return true;
}

// Lists the removed text keys and shortens the locale list of each placeholder. It has to follow
// i18nAdded(), whose lists it continues. With "en" and "de" stored and "fr" just added, removing
// "de" leaves "en" and "fr".
bool DiffMerger::i18nRemoved(const QJsonObject& removed, qint64& change)
{
    for (auto it = removed.constBegin(); it != removed.constEnd(); ++it) {
        const QString placeholder = it.key();
        const QJsonObject entry = it.value().toObject();
        const auto localeIt = entry.constFind(QLatin1String("locale"));
        if (localeIt == entry.constEnd()) {
            fail(QStringLiteral("removedObj can not find locale field"));
            return false;
        }
        const QString indexKey = QLatin1String("i18n/") + placeholder;
        const QString suffix = QLatin1Char('/') + placeholder;
        // A placeholder that gained locales in this diff starts from the list the added
        // step built; starting again from the stored list would drop the new locales
        // from the stored index.
        const auto builtIt = m_result.i18n.index.constFind(indexKey);
        QStringList locales = builtIt != m_result.i18n.index.constEnd()
                                  ? builtIt.value().toStringList()
                                  : m_reader.stringList(indexKey);
        const QJsonArray removedLocales = localeIt.value().toArray();
        for (const QJsonValue& element : removedLocales) {
            const QString locale = element.toString();
            const QString key = locale + suffix;
            // The text must be in the store itself; one that this diff has only just added is not
            // a valid target.
            if (m_reader.text(key).isEmpty()) {
                fail(QStringLiteral("removed targets not found"));
                return false;
            }
            m_result.i18n.removedKeys.append(key);
            locales.removeOne(locale);
            --change;
        }
        // When no locale is left, the index entry is deleted instead of being stored as an empty
        // list. Taking it out of the result's index as well keeps the same key from being both
        // written and removed.
        if (locales.isEmpty()) {
            m_result.i18n.index.remove(indexKey);
            m_result.i18n.removedIndexKeys.append(indexKey);
        } else {
            m_result.i18n.index.insert(indexKey, locales);
        }
    }
    return true;
}

// Runs the steps in their required order and returns false at the first failure, with the reason
// in `error`. The result may then be partly filled, which mergeDiffConfig() deals with.
bool merge(const QJsonObject& document, qint64 projectId, DiffResolveResult& result,
           ResolveError& error)
{
    const auto verificationIt = document.constFind(QLatin1String("verification"));
    if (verificationIt == document.constEnd()) {
        error.set(ResolveErrorCode::VerificationInfoPraseError,
                  QStringLiteral("verification field can not find"));
        return false;
    }
    const QJsonObject block = verificationIt.value().toObject();
    result.verification = parseVerificationInfo(block, error);
    // Stops here because the byte and count checks compare against the parsed figures.
    if (!error.passed()) {
        return false;
    }
    DiffMerger merger(projectId, result, error);
    if (!merger.byteChecks(block)) {
        return false;
    }
    const VerificationInfo& info = result.verification;
    const auto groupsIt = document.constFind(QLatin1String("module_groups"));
    const auto modulesIt = document.constFind(QLatin1String("modules"));
    // Presence is kept apart from content: a section that is present but empty still has its count
    // checked, while an absent one is skipped altogether.
    const bool haveGroups = groupsIt != document.constEnd();
    const bool haveModules = modulesIt != document.constEnd();
    const QJsonObject groups = haveGroups ? groupsIt.value().toObject() : QJsonObject();
    const QJsonObject modules = haveModules ? modulesIt.value().toObject() : QJsonObject();
    const KLocalDataReader& reader = merger.reader();
    if (haveGroups && !merger.countCheck(groups, QStringLiteral("module_groups"),
                                         info.moduleGroupCount, reader.moduleGroupCount())) {
        return false;
    }
    // Both counts are checked before either section is merged, and they compare against stored
    // counts that the merge itself does not change.
    if (haveModules && !merger.countCheck(modules, QStringLiteral("modules"), info.moduleCount,
                                          reader.moduleCount())) {
        return false;
    }
    if (haveGroups && !merger.mergeSection(groups, {&result.groupIds, &result.groupRemovedKeys,
                                                    &result.groupRemovedIdKeys})) {
        return false;
    }
    if (haveModules && !merger.mergeSection(modules, {&result.moduleIds, &result.moduleRemovedKeys,
                                                      &result.moduleRemovedIdKeys})) {
        return false;
    }
    const auto i18nIt = document.constFind(QLatin1String("i18n"));
    if (i18nIt != document.constEnd()) {
        merger.mergeI18n(i18nIt.value().toObject());
        // mergeI18n() returns nothing, so the shared error is the only sign that it failed.
        if (!error.passed()) {
            return false;
        }
    }
    // Reached only after the checks that apply to this document have passed, so the counters come
    // from accepted verification info.
    putCounters(info, result.data, result.i18n);
    return true;
}

}  // namespace

DiffResolveResult mergeDiffConfig(const QJsonObject& document, qint64 projectId,
                                  ResolveError& error)
{
    DiffResolveResult result;
    result.projectId = projectId;
    if (!merge(document, projectId, result, error)) {
        // A failed step leaves a partial merge behind; none of it may reach the store.
        DiffResolveResult failed;
        failed.projectId = projectId;
        // The verification info is kept for the caller even on failure; it holds its defaults when
        // the document had no verification block.
        failed.verification = result.verification;
        return failed;
    }
    return result;
}
