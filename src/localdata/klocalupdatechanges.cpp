#include "localdata/klocalupdatechanges.h"

#include "resolve/kresolveresults.h"
#include "settings/ksettings.h"

namespace {

void insertAll(QVariantHash& target, const QVariantHash& source)
{
    for (auto it = source.cbegin(); it != source.cend(); ++it) {
        target.insert(it.key(), it.value());
    }
}

}  // namespace

LocalDataChanges configChanges(QVariantHash data, const ResolvedI18n& i18n, QVariantHash keyIndex,
                               qint64 version)
{
    LocalDataChanges changes;
    // Taken over, not copied: adding the translations to a shared copy of a large data map
    // would duplicate every entry first.
    changes.dataPuts = std::move(data);
    changes.dataPuts.reserve(changes.dataPuts.size() + i18n.texts.size() + i18n.index.size() + 2);
    insertAll(changes.dataPuts, i18n.texts);
    insertAll(changes.dataPuts, i18n.index);
    changes.dataPuts.insert(QStringLiteral("config/ver"), QString::number(version));
    changes.dataPuts.insert(QStringLiteral("app/ver"), sdkVersion());
    changes.keyIndexPuts = std::move(keyIndex);
    return changes;
}
