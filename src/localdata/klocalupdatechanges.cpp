#include "localdata/klocalupdatechanges.h"

#include "resolve/kresolveresults.h"
#include "settings/ksettings.h"

LocalDataChanges configChanges(KConfigDataMap data, const ResolvedI18n& i18n, KKeyIndex keyIndex,
                               qint64 version)
{
    LocalDataChanges changes;
    // Taken over, not copied: adding the translations to a shared copy of a large data map
    // would duplicate every entry first.
    changes.dataPuts = std::move(data);
    changes.dataPuts.insertAll(i18n.texts);
    changes.dataPuts.insertAll(i18n.index);
    changes.dataPuts.insert(QStringLiteral("config/ver"), QString::number(version));
    changes.dataPuts.insert(QStringLiteral("app/ver"), sdkVersion());
    changes.keyIndexPuts = std::move(keyIndex);
    return changes;
}
