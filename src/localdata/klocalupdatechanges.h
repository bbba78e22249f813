// Builds the data changes of a configuration write from a resolve result: the data map,
// the translations, the locale index and the two version entries.
#pragma once

#include "localdata/klocaldatachanges.h"

struct ResolvedI18n;

// The data map and key index are taken over (callers move them out of the resolve result,
// which nothing reads after the write).
LocalDataChanges configChanges(KConfigDataMap data, const ResolvedI18n& i18n, KKeyIndex keyIndex,
                               qint64 version);
