#include "localdata/kccwriter.h"

#include "base/klog.h"
#include "localdata/asyncnotifier.h"
#include "localdata/kstorenames.h"

#include <applib/applib.h>
#include <applib/kifiltermanager.h>
#include <applib/kipellixshareddata.h>
#include <runlib/kcc.h>

namespace {

using runlib::kcc::StoreWrite;
using runlib::kcc::WriteOp;

void appendPuts(StoreWrite& write, const QVariantMap& puts)
{
    write.ops.reserve(write.ops.size() + puts.size());
    for (auto it = puts.cbegin(); it != puts.cend(); ++it) {
        write.ops.append(WriteOp{it.key(), it.value(), WriteOp::Put});
    }
}

void appendPuts(StoreWrite& write, const KConfigDataMap& puts)
{
    write.ops.reserve(write.ops.size() + puts.entryCount());
    puts.forEach([&write](const QString& key, const QVariant& value) {
        write.ops.append(WriteOp{key, value, WriteOp::Put});
    });
}

// The same, emptying the map as it goes (see KConfigDataMap::takeEach).
void takePuts(StoreWrite& write, KConfigDataMap&& puts)
{
    write.ops.reserve(write.ops.size() + puts.entryCount());
    puts.takeEach([&write](const QString& key, const QVariant& value) {
        write.ops.append(WriteOp{key, value, WriteOp::Put});
    });
}

// Text puts for a store that takes them: the item fields as UTF-8, one buffer for all;
// the map's other entries (counters, translations, lists) stay operations, which the
// store applies after the text puts, as the map orders them.
void takeTextPuts(StoreWrite& write, KConfigDataMap&& puts)
{
    write.textPuts.reserve(puts.itemFieldCount(), puts.itemUtf8Estimate());
    puts.takeEachUtf8(
        [&write](const char* key, int keySize, const char* value, int valueSize) {
            write.textPuts.appendUtf8(key, keySize, value, valueSize);
        },
        [&write](const QString& key, const QVariant& value) {
            write.ops.append(WriteOp{key, value, WriteOp::Put});
        });
}

// The store cannot hold an empty key: an item whose key is empty is stored by its id
// only, without a key-index entry, instead of failing the whole write.
void warnEmptyKey(qint64 projectId, const QString& id)
{
    KLOG_WARN_P(
        "KCCWriter::keyIndex", projectId,
        QStringLiteral("item %1 has an empty key: stored without a key-index entry").arg(id));
}

void appendTextPuts(StoreWrite& write, const KKeyIndex& puts, qint64 projectId)
{
    write.textPuts.reserve(puts.size(), puts.utf8Estimate());
    puts.forEachUtf8([&write, projectId](const char* key, int keySize, const char* id, int idSize) {
        if (keySize == 0) {
            warnEmptyKey(projectId, QString::fromUtf8(id, idSize));
            return;
        }
        write.textPuts.appendUtf8(key, keySize, id, idSize);
    });
}

void appendPuts(StoreWrite& write, const KKeyIndex& puts, qint64 projectId)
{
    write.ops.reserve(write.ops.size() + puts.size());
    puts.forEach([&write, projectId](const QString& key, const QString& id) {
        if (key.isEmpty()) {
            warnEmptyKey(projectId, id);
            return;
        }
        write.ops.append(WriteOp{key, id, WriteOp::Put});
    });
}

// An empty key was never stored (see warnEmptyKey), so there is nothing to delete.
void appendDeletes(StoreWrite& write, const QStringList& keys)
{
    for (const QString& key : keys) {
        if (!key.isEmpty()) {
            write.ops.append(WriteOp{key, QVariant(), WriteOp::Delete});
        }
    }
}

StoreWrite storeWrite(const QString& store)
{
    StoreWrite write;
    write.store = store;
    return write;
}

// The store carries the project id back as a 32-bit "pid"; the completion is routed by
// the full id the callback captured instead, so a project id beyond 32 bits still
// reaches its own writers.
runlib::kcc::WriteCallback completionFor(qint64 projectId)
{
    return [projectId](bool ok, const QVariantMap& info) {
        const int error = info.value(QStringLiteral("ccSdkMdbxError"), 0).toInt();
        emit AsyncNotifier::instance()->asyncWriteFinished(projectId, ok, error);
    };
}

QVariantMap userMap(qint64 projectId)
{
    return QVariantMap{{QStringLiteral("pid"), static_cast<qint32>(projectId)}};
}

}  // namespace

KCCWriter::KCCWriter(qint64 projectId)
    : m_projectId(projectId),
      m_dataStore(dataStoreName(projectId)),
      m_idsStore(idsStoreName(projectId)),
      m_keyIndexStore(keyIndexStoreName(projectId))
{
    connect(AsyncNotifier::instance(), &AsyncNotifier::asyncWriteFinished, this,
            &KCCWriter::onAsyncWriteFinished, Qt::QueuedConnection);
}

KCCWriter::~KCCWriter() = default;

bool KCCWriter::storesAvailable() const
{
    return !m_dataStore.isEmpty() && !m_idsStore.isEmpty() && !m_keyIndexStore.isEmpty() &&
           runlib::kcc::service() != nullptr;
}

bool KCCWriter::takeSharedData(const ChangeNotice& notice)
{
    QSharedPointer<applib::KIPellixSharedData> shared =
        applib::pellixSharedData(QString::number(m_projectId));
    if (!shared || shared->isTaken() || !shared->take(-1)) {
        return false;
    }
    if (notice.kind == ChangeNotice::IdsChanged) {
        shared->setChangeKind(notice.kind, notice.ids);
    } else {
        shared->setChangeKind(notice.kind);
    }
    return true;
}

bool KCCWriter::partialUpdate(const LocalDataChanges& changes, const QVariantMap& ids,
                              const ChangeNotice& notice)
{
    if (!storesAvailable() || !takeSharedData(notice)) {
        return false;
    }
    // A merge puts first and then deletes, in the order the lists give.
    StoreWrite data = storeWrite(m_dataStore);
    appendPuts(data, changes.dataPuts);
    StoreWrite keyIndex = storeWrite(m_keyIndexStore);
    appendPuts(keyIndex, changes.keyIndexPuts, m_projectId);
    appendDeletes(data, changes.dataDeletes);
    appendDeletes(keyIndex, changes.keyIndexDeletes);
    return writeConfig(std::move(data), std::move(keyIndex), ids, false);
}

bool KCCWriter::overwriteAll(LocalDataChanges&& changes, const QVariantMap& ids,
                             const ChangeNotice& notice)
{
    if (!storesAvailable() || !takeSharedData(notice)) {
        return false;
    }
    // Replacing the stores' contents makes deletions pointless. The data map is emptied
    // as its operations are made: of a whole document, only the operations are left by
    // the time the store takes them. A store that takes text puts gets the items and
    // the key index in that form: a whole document then costs about its own size once
    // more, where an operation per entry costs several times it.
    StoreWrite data = storeWrite(m_dataStore);
    StoreWrite keyIndex = storeWrite(m_keyIndexStore);
    if (runlib::kcc::service()->acceptsTextPuts()) {
        takeTextPuts(data, std::move(changes.dataPuts));
        appendTextPuts(keyIndex, changes.keyIndexPuts, m_projectId);
    } else {
        takePuts(data, std::move(changes.dataPuts));
        appendPuts(keyIndex, changes.keyIndexPuts, m_projectId);
    }
    changes.keyIndexPuts = KKeyIndex();
    return writeConfig(std::move(data), std::move(keyIndex), ids, true);
}

// Queues one request across the three stores (the caller took the shared data).
bool KCCWriter::writeConfig(StoreWrite&& data, StoreWrite&& keyIndex, const QVariantMap& ids,
                            bool overwrite)
{
    StoreWrite idsWrite = storeWrite(m_idsStore);
    appendPuts(idsWrite, ids);

    runlib::kcc::MultiWriteOptions options;
    options.callback = completionFor(m_projectId);
    options.overwrite = overwrite ? 1 : 0;
    options.user = userMap(m_projectId);
    if (!runlib::kcc::service()->write({data, keyIndex, idsWrite}, options)) {
        releaseSharedData();
        return false;
    }
    return true;
}

bool KCCWriter::overwriteIdsOnly(const QVariantMap& ids, const ChangeNotice& notice)
{
    if (!storesAvailable() || !takeSharedData(notice)) {
        return false;
    }
    StoreWrite idsWrite = storeWrite(m_idsStore);
    appendPuts(idsWrite, ids);

    runlib::kcc::WriteOptions options;
    options.store = m_idsStore;
    options.overwrite = 0;
    options.callback = completionFor(m_projectId);
    options.user = userMap(m_projectId);
    if (!runlib::kcc::service()->writeOne(idsWrite.ops, options)) {
        releaseSharedData();
        return false;
    }
    return true;
}

bool KCCWriter::updateIdsCache(const QVariantMap& cache)
{
    if (!storesAvailable()) {
        return false;
    }
    StoreWrite idsWrite = storeWrite(m_idsStore);
    appendPuts(idsWrite, cache);

    runlib::kcc::MultiWriteOptions options;
    options.callback = completionFor(m_projectId);
    options.overwrite = 0;
    options.user = userMap(m_projectId);
    return runlib::kcc::service()->write({idsWrite}, options);
}

// A store that refuses to queue a request never calls back: the write is then refused
// as a whole (the caller finishes its task) instead of leaving the task and the project's
// request lock waiting for a completion that cannot come.
void KCCWriter::releaseSharedData()
{
    if (QSharedPointer<applib::KIPellixSharedData> shared =
            applib::pellixSharedData(QString::number(m_projectId))) {
        shared->endWrite();
        shared->setChangeKind(ChangeNotice::None);
    }
}

void KCCWriter::onAsyncWriteFinished(KPellixProject project, bool ok, int error)
{
    if (project != m_projectId) {
        return;
    }
    releaseSharedData();
    if (QSharedPointer<applib::KIFilterManager> filters = applib::filterManager()) {
        filters->dataWritten();
    }
    emit asyncWriteFinished(ok, error);
}
