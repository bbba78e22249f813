#include "ktargetedids.h"

#include <khost/hostruntime.h>
#include <khost/services/kfiltermanagerimpl.h>

#include <applib/applib.h>
#include <applib/kifiltermanager.h>
#include <runlib/kcc.h>

#include <QHash>
#include <QVariant>
#include <mutex>

namespace khost {

namespace {

const QString kIdsPrefix = QStringLiteral("ids/");
const QString kExpiryPrefix = QStringLiteral("expiration/");
const QString kVersionKey = QStringLiteral("config/ver");

// What a list was derived from: the filter key and the two entries whose change means
// that the list in force may have changed.
struct Stamp
{
    QString filterKey;
    QVariant expiry;
    QVariant version;
    bool operator==(const Stamp& other) const
    {
        return filterKey == other.filterKey && expiry == other.expiry && version == other.version;
    }
};

struct Entry
{
    Stamp stamp;
    QSharedPointer<const KTargetedIds::List> list;
};

struct Cache
{
    std::mutex mutex;
    QHash<qint64, Entry> entries;
    quint64 generation = 0;  // bumped by every invalidation
};

Cache& cache()
{
    static Cache* instance = new Cache;  // never destroyed: readers may run at exit
    return *instance;
}

QString idsStore(qint64 projectId)
{
    return QStringLiteral("kpx_%1_ids").arg(projectId);
}

QSharedPointer<const KTargetedIds::List> emptyList()
{
    static const QSharedPointer<const KTargetedIds::List> none =
        QSharedPointer<const KTargetedIds::List>::create();
    return none;
}

bool parse(const QVariant& stored, QSet<qint64>& ids)
{
    QStringList texts;
    if (!applib::KFilterManagerImpl::parseIdList(stored.toByteArray(), texts))
        return false;
    ids.reserve(texts.size());
    for (const QString& text : qAsConst(texts))
        ids.insert(text.toLongLong());
    return true;
}

QSharedPointer<const KTargetedIds::List> build(qint64 projectId, const QString& filterKey)
{
    auto list = QSharedPointer<KTargetedIds::List>::create();
    runlib::kcc::ReadOptions options;
    options.store = idsStore(projectId);
    const QVariant own = runlib::kcc::flushRead(kIdsPrefix + filterKey, QVariant(), options);
    if (own.isValid() && !own.isNull() && parse(own, list->ids)) {
        list->source = KTargetedIds::Source::CurrentFilters;
        list->filterKey = filterKey;
        return list;
    }
    // No list for these filters yet: the one written last. Lists are written with their
    // expiry (write time + 7 days), so the latest expiry names the latest list.
    QVariantMap all;
    if (!HostRuntime::readOpenStore(idsStore(projectId), all))
        return list;
    qint64 bestExpiry = 0;
    QString bestKey;
    for (auto it = all.cbegin(); it != all.cend(); ++it) {
        if (!it.key().startsWith(kExpiryPrefix))
            continue;
        const QString key = it.key().mid(kExpiryPrefix.size());
        const qint64 expiry = it.value().toString().toLongLong();
        const QVariant ids = all.value(kIdsPrefix + key);
        if (!ids.isValid() || ids.isNull())
            continue;
        if (bestKey.isNull() || expiry > bestExpiry || (expiry == bestExpiry && key > bestKey)) {
            bestExpiry = expiry;
            bestKey = key;
        }
    }
    if (!bestKey.isNull() && parse(all.value(kIdsPrefix + bestKey), list->ids)) {
        list->source = KTargetedIds::Source::LastStored;
        list->filterKey = bestKey;
    } else {
        list->ids.clear();
    }
    return list;
}

}  // namespace

QString KTargetedIds::currentFilterKey(qint64 projectId)
{
    const QSharedPointer<applib::KIFilterManager> filters = applib::filterManager();
    return filters ? filters->filterMd5(filters->filters(projectId)) : QString();
}

QSharedPointer<const KTargetedIds::List> KTargetedIds::current(qint64 projectId)
{
    runlib::kcc::IStoreService* store = runlib::kcc::service();
    if (!store)
        return emptyList();
    Stamp stamp;
    stamp.filterKey = currentFilterKey(projectId);
    runlib::kcc::ReadOptions options;
    options.store = idsStore(projectId);
    QVariantMap out;
    const QString expiryKey = kExpiryPrefix + stamp.filterKey;
    if (!store->batchRead({expiryKey, kVersionKey}, options, out))
        return emptyList();
    stamp.expiry = out.value(expiryKey);
    stamp.version = out.value(kVersionKey);

    Cache& c = cache();
    quint64 generation = 0;
    {
        std::lock_guard<std::mutex> locker(c.mutex);
        const auto it = c.entries.constFind(projectId);
        if (it != c.entries.constEnd() && it->stamp == stamp)
            return it->list;
        generation = c.generation;
    }
    // Built without the lock: other projects need not wait for this one's store reads.
    const QSharedPointer<const List> list = build(projectId, stamp.filterKey);
    std::lock_guard<std::mutex> locker(c.mutex);
    if (generation == c.generation)
        c.entries.insert(projectId, Entry{stamp, list});
    return list;
}

void KTargetedIds::invalidate(qint64 projectId)
{
    Cache& c = cache();
    std::lock_guard<std::mutex> locker(c.mutex);
    c.entries.remove(projectId);
    ++c.generation;
}

void KTargetedIds::invalidateAll()
{
    Cache& c = cache();
    std::lock_guard<std::mutex> locker(c.mutex);
    c.entries.clear();
    ++c.generation;
}

}  // namespace khost
