#include "localdata/klocalupdatechanges.h"

#include "base/klog.h"
#include "localdata/klocaldatareader.h"
#include "resolve/kresolveresults.h"
#include "settings/ksettings.h"

namespace {

// The data store's own records beside the items; translations are not to replace them.
bool isRecordKey(const QString& key)
{
    static const QStringList keys = {
        QStringLiteral("config/mcount"), QStringLiteral("config/mgcount"),
        QStringLiteral("config/len"),    QStringLiteral("config/ver"),
        QStringLiteral("app/ver"),       QStringLiteral("i18n/count"),
        QStringLiteral("i18n/len")};
    return keys.contains(key);
}

}  // namespace

bool TranslationKeyGuard::collides(const QString& key)
{
    if (isRecordKey(key)) {
        return true;
    }
    const int slash = key.lastIndexOf(QLatin1Char('/'));
    if (slash < 0) {
        return false;
    }
    const QStringView tail = QStringView(key).mid(slash + 1);
    if (tail != QLatin1String("attrs") && tail != QLatin1String("value") &&
        tail != QLatin1String("md5")) {
        return false;
    }
    const QString id = key.left(slash);
    if (m_data && m_data->hasItem(id)) {
        return true;
    }
    // An item exists where its digest is stored.
    return m_stored && !m_stored->text(id + QStringLiteral("/md5")).isEmpty();
}

void TranslationKeyGuard::warn(const QString& key) const
{
    KLOG_WARN_P("configChanges", m_projectId,
                QStringLiteral("translation entry %1 clashes with an item entry or a counter "
                               "of the store: skipped")
                    .arg(key));
}

LocalDataChanges configChanges(KConfigDataMap data, const ResolvedI18n& i18n, KKeyIndex keyIndex,
                               qint64 version, qint64 projectId, bool mergedIntoStore)
{
    LocalDataChanges changes;
    // Taken over, not copied: adding the translations to a shared copy of a large data map
    // would duplicate every entry first.
    changes.dataPuts = std::move(data);
    // Translations share the key space of the items ("<locale>/<placeholder>" against
    // "<id>/value", "i18n/<placeholder>" against "i18n/count"): an entry that would
    // replace an item field or one of the store's records is left out. A write merged
    // into the stored data keeps the stored items too.
    KLocalDataReader stored(projectId);
    TranslationKeyGuard guard(projectId, &changes.dataPuts, mergedIntoStore ? &stored : nullptr);
    // The counters are the entries of the resolve result itself.
    const auto counter = [](const QString& key) {
        return key == QLatin1String("i18n/count") || key == QLatin1String("i18n/len");
    };
    QVariantHash texts;
    texts.reserve(i18n.texts.size());
    for (auto it = i18n.texts.cbegin(); it != i18n.texts.cend(); ++it) {
        if (!counter(it.key()) && guard.collides(it.key())) {
            guard.warn(it.key());
            continue;
        }
        texts.insert(it.key(), it.value());
    }
    changes.dataPuts.insertAll(texts);
    for (auto it = i18n.index.cbegin(); it != i18n.index.cend(); ++it) {
        if (guard.collides(it.key())) {
            guard.warn(it.key());
            continue;
        }
        changes.dataPuts.insert(it.key(), it.value());
    }
    changes.dataPuts.insert(QStringLiteral("config/ver"), QString::number(version));
    changes.dataPuts.insert(QStringLiteral("app/ver"), sdkVersion());
    changes.keyIndexPuts = std::move(keyIndex);
    return changes;
}
