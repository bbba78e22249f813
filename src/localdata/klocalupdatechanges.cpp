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

LocalDataChanges configChanges(const QVariantHash& data, const ResolvedI18n& i18n,
                               const QVariantHash& keyIndex, qint64 version)
{
    LocalDataChanges changes;
    changes.dataPuts = data;
    changes.dataPuts.reserve(data.size() + i18n.texts.size() + i18n.index.size() + 2);
    insertAll(changes.dataPuts, i18n.texts);
    insertAll(changes.dataPuts, i18n.index);
    changes.dataPuts.insert(QStringLiteral("config/ver"), QString::number(version));
    changes.dataPuts.insert(QStringLiteral("app/ver"), sdkVersion());
    changes.keyIndexPuts = keyIndex;
    return changes;
}
