#include "kccstore.h"

#include "kccenvironment.h"
#include "kccstore_p.h"
#include "kccstoreservice.h"
#include "kccvaluecodec.h"
#include "kccwritequeue.h"

#include <hostapi/khostregistry.h>

#include <QDir>
#include <QtGlobal>

#include <mutex>

namespace khost {

namespace {

struct State
{
    std::mutex lifecycle;  // open() / close()
    KccEnvironment environment;
    KccWriteQueue queue;
};

// Never destroyed: a writer thread may still run while static destructors do.
State& state()
{
    static State* s = new State;
    return *s;
}

}  // namespace

// ---- KccStore -------------------------------------------------------------------

bool KccStore::open(const QString& dir)
{
    State& s = state();
    std::unique_lock<std::mutex> life(s.lifecycle);
    if (dir.isEmpty()) {
        qWarning("kcc: no store folder given");
        return false;
    }
    const QString clean = QDir::cleanPath(QDir(dir).absolutePath());
    if (s.environment.forkedChild()) {
        s.environment.abandon();
        s.queue.abandon();
    } else if (s.environment.isOpenAt(clean)) {
        return true;
    } else {
        life.unlock();
        close();
        life.lock();
    }
    if (!s.environment.open(clean))
        return false;
    // runlib::kcc answers through the registry from now on.
    hostapi::KHostRegistry::setStore(&KccStoreService::instance());
    KccEnvironment* environment = &s.environment;
    s.queue.start([environment](const kccstore::Request& request) { return environment->execute(request); });
    return true;
}

void KccStore::close()
{
    State& s = state();
    std::unique_lock<std::mutex> life(s.lifecycle);
    if (s.environment.forkedChild()) {
        s.environment.abandon();
        s.queue.abandon();
        return;
    }
    if (!s.queue.stop()) {
        qWarning("kcc: the store cannot be closed from a write callback");
        return;
    }
    s.environment.close();
}

QString KccStore::openError()
{
    State& s = state();
    std::lock_guard<std::mutex> life(s.lifecycle);
    return s.environment.openError();
}

QString KccStore::movedAsideFile(QString* damage)
{
    State& s = state();
    std::lock_guard<std::mutex> life(s.lifecycle);
    if (damage)
        *damage = s.environment.damage();
    return s.environment.movedAside();
}

bool KccStore::isOpen()
{
    return state().environment.isOpen();
}

void KccStore::waitForWrites()
{
    state().queue.waitForWrites();
}

void KccStore::setInitialMapSize(quint64 bytes)
{
    state().environment.setInitialMapSize(bytes);
}

quint64 KccStore::mapSize()
{
    return state().environment.mapSize();
}

bool KccStore::snapshotRead(const QMap<QString, QStringList>& keysByStore,
                            QMap<QString, QVariantMap>& out)
{
    out.clear();
    std::vector<QByteArray> names;
    for (auto it = keysByStore.constBegin(); it != keysByStore.constEnd(); ++it) {
        names.push_back(KccEnvironment::dbName(it.key()));
        if (names.back().contains('\0'))
            return false;
    }
    const bool ok = state().environment.read(
        names, [&](MDB_txn* txn, const std::vector<MDB_dbi>& handles, const std::vector<bool>& exists) {
            out.clear();
            size_t storeIndex = 0;
            for (auto it = keysByStore.constBegin(); it != keysByStore.constEnd(); ++it, ++storeIndex) {
                QVariantMap& values = out[it.key()];
                for (const QString& key : it.value()) {
                    const QByteArray k = key.toUtf8();
                    if (!exists[storeIndex] || k.isEmpty() || k.size() > 511) {
                        values.insert(key, QVariant());
                        continue;
                    }
                    MDB_val kv{static_cast<size_t>(k.size()), const_cast<char*>(k.constData())};
                    MDB_val v;
                    const int rc = mdb_get(txn, handles[storeIndex], &kv, &v);
                    if (rc == MDB_NOTFOUND)
                        values.insert(key, QVariant());
                    else if (rc == 0)
                        values.insert(key, KccValueCodec::decode(static_cast<const char*>(v.mv_data), v.mv_size));
                    else
                        return rc;
                }
            }
            return 0;
        });
    if (!ok)
        out.clear();
    return ok;
}

bool KccStore::readAll(const QString& store, QVariantMap& out)
{
    out.clear();
    const QByteArray name = KccEnvironment::dbName(store);
    if (name.contains('\0'))
        return false;
    const bool ok = state().environment.read(
        {name}, [&](MDB_txn* txn, const std::vector<MDB_dbi>& handles, const std::vector<bool>& exists) {
            out.clear();
            if (!exists[0])
                return 0;  // a store never written reads as empty
            MDB_cursor* cursor = nullptr;
            int rc = mdb_cursor_open(txn, handles[0], &cursor);
            MDB_val k;
            MDB_val v;
            for (int op = MDB_FIRST; rc == 0; op = MDB_NEXT) {
                rc = mdb_cursor_get(cursor, &k, &v, static_cast<MDB_cursor_op>(op));
                if (rc == 0) {
                    out.insert(QString::fromUtf8(static_cast<const char*>(k.mv_data),
                                                 static_cast<int>(k.mv_size)),
                               KccValueCodec::decode(static_cast<const char*>(v.mv_data), v.mv_size));
                }
            }
            if (cursor)
                mdb_cursor_close(cursor);
            return rc == MDB_NOTFOUND ? 0 : rc;
        });
    if (!ok)
        out.clear();
    return ok;
}

// ---- internals used by runlib::kcc ----------------------------------------------

namespace kccstore {

bool enqueue(Request request)
{
    return state().queue.enqueue(std::move(request));
}

bool runSync(const Request& request, int& rc)
{
    return state().queue.runSync(request, rc);
}

bool batchRead(const QString& store, const QStringList& keys, QVariantMap& out)
{
    QMap<QString, QStringList> request;
    request.insert(store, keys);
    QMap<QString, QVariantMap> values;
    if (!KccStore::snapshotRead(request, values)) {
        out.clear();
        return false;
    }
    out = values.value(store);
    return true;
}

}  // namespace kccstore

}  // namespace khost
