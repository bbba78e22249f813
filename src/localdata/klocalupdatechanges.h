// Builds the data changes of a configuration write from a resolve result: the data map,
// the translations, the locale index and the two version entries.
#pragma once

#include "localdata/klocaldatachanges.h"

#include <QVariantHash>

struct ResolvedI18n;

LocalDataChanges configChanges(const QVariantHash& data, const ResolvedI18n& i18n,
                               const QVariantHash& keyIndex, qint64 version);
