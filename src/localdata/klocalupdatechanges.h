// Builds the data changes of a configuration write from a resolve result: the data map,
// the translations, the locale index and the two version entries.
#pragma once

#include "localdata/klocaldatachanges.h"

class KLocalDataReader;
struct ResolvedI18n;

// Tells the translation entries that would replace an item field ("<id>/attrs",
// "<id>/value", "<id>/md5" of an item of `data`, or of a stored item when a reader is
// given) or one of the data store's counters and versions.
class TranslationKeyGuard
{
public:
    TranslationKeyGuard(qint64 projectId, KConfigDataMap* data, const KLocalDataReader* stored)
        : m_projectId(projectId), m_data(data), m_stored(stored)
    {
    }
    bool collides(const QString& key);
    // One warning line naming the skipped entry.
    void warn(const QString& key) const;

private:
    qint64 m_projectId;
    KConfigDataMap* m_data;
    const KLocalDataReader* m_stored;
};

// The data map and key index are taken over (callers move them out of the resolve result,
// which nothing reads after the write). `mergedIntoStore`: the write is merged into the
// stored data (a difference) rather than replacing it.
LocalDataChanges configChanges(KConfigDataMap data, const ResolvedI18n& i18n, KKeyIndex keyIndex,
                               qint64 version, qint64 projectId, bool mergedIntoStore);
