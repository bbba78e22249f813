/*
 * Ties one LMDB environment to the queue whose writer thread commits to it, and offers both to
 * runlib::kcc through the host registry. Reads run on the calling thread through
 * KccEnvironment::read(), while writes become requests that the queue passes to
 * KccEnvironment::execute(). open() brings up the environment, then the registry entry, then the
 * queue; close() stops the queue before it withdraws the service and closes the environment. Both
 * take these steps under the lifecycle mutex of the shared KccStoreState, and the kccstore
 * functions at the end let the store service work on that state directly.
 */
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

// Members are destroyed in reverse order, so the queue goes before the environment its executor
// points at. Keep the environment declared first.
struct KccStoreState
{
    std::mutex lifecycle;  // open() / close()
    KccEnvironment environment;
    KccWriteQueue queue;
    bool closeRefused = false;  // the last close() ran on the writer thread
};

// ---- KccStore -------------------------------------------------------------------

KccStore::KccStore()
    : d(QSharedPointer<KccStoreState>::create()),
      m_service(QSharedPointer<KccStoreService>::create(d.toWeakRef()))
{
}

KccStore::~KccStore()
{
    close();
    if (d->closeRefused) {
        // Destroyed from one of its own write callbacks: the writer thread cannot be
        // joined from itself, so its state is left to it.
        new QSharedPointer<KccStoreState>(d);
    }
}

bool KccStore::open(const QString& dir)
{
    KccStoreState& s = *d;
    std::unique_lock<std::mutex> life(s.lifecycle);
    if (dir.isEmpty()) {
        qWarning("kcc: no store folder given");
        return false;
    }
    // The comparison in isOpenAt() needs one spelling per folder: with /srv as the working
    // directory, "a/../b/" and "b" both become "/srv/b".
    const QString clean = QDir::cleanPath(QDir(dir).absolutePath());
    // fork() copies the memory but only the calling thread, so a child has no writer thread to
    // join. Both inherited halves are abandoned rather than closed, and the open then goes on as
    // for a new store.
    if (s.environment.forkedChild()) {
        s.environment.abandon();
        s.queue.abandon();
    } else if (s.environment.isOpenAt(clean)) {
        return true;
    } else {
        // close() locks the same mutex, which is not recursive, so holding it across the call
        // would deadlock.
        life.unlock();
        close();
        life.lock();
    }
    if (!s.environment.open(clean))
        return false;
    // runlib::kcc answers through the registry from now on.
    hostapi::KHostRegistry::setStore(m_service);
    // The executor holds a bare pointer into the state and does not keep it alive, so the queue
    // must be stopped before the state goes.
    KccEnvironment* environment = &s.environment;
    s.queue.start(
        [environment](const kccstore::Request& request) { return environment->execute(request); });
    return true;
}

void KccStore::close()
{
    KccStoreState& s = *d;
    std::unique_lock<std::mutex> life(s.lifecycle);
    if (s.environment.forkedChild()) {
        s.environment.abandon();
        s.queue.abandon();
        return;
    }
    // The environment is still open here, so requests already queued can be committed. On the
    // writer thread stop() answers false; the environment and the registry entry then stay in
    // place, and the destructor reads closeRefused to decide whether the state must outlive the
    // object.
    s.closeRefused = !s.queue.stop();
    if (s.closeRefused) {
        qWarning("kcc: the store cannot be closed from a write callback");
        return;
    }
    if (s.environment.isOpen())
        hostapi::KHostRegistry::withdrawStore(m_service.data());
    s.environment.close();
}

QString KccStore::openError() const
{
    KccStoreState& s = *d;
    std::lock_guard<std::mutex> life(s.lifecycle);
    return s.environment.openError();
}

QString KccStore::movedAsideFile(QString* damage) const
{
    KccStoreState& s = *d;
    std::lock_guard<std::mutex> life(s.lifecycle);
    // Both strings are read under one lock, so the damage text and the path belong to the same
    // open().
    if (damage)
        *damage = s.environment.damage();
    return s.environment.movedAside();
}

QString KccStore::salvageReport() const
{
    KccStoreState& s = *d;
    std::lock_guard<std::mutex> life(s.lifecycle);
    return s.environment.salvage();
}

QString KccStore::fileLost() const
{
    return d->environment.fileLost();
}

bool KccStore::isOpen() const
{
    return d->environment.isOpen();
}

void KccStore::waitForWrites()
{
    d->queue.waitForWrites();
}

void KccStore::setInitialMapSize(quint64 bytes)
{
    d->environment.setInitialMapSize(bytes);
}

quint64 KccStore::mapSize() const
{
    return d->environment.mapSize();
}

namespace {

// Shared by KccStore::snapshotRead() and kccstore::batchRead(). Names are collected in map order
// and the body walks the same map again, so storeIndex matches handles and exists. A failure
// leaves `out` empty, never half filled.
bool snapshotReadOf(KccEnvironment& environment, const QMap<QString, QStringList>& keysByStore,
                    QMap<QString, QVariantMap>& out)
{
    out.clear();
    std::vector<QByteArray> names;
    for (auto it = keysByStore.constBegin(); it != keysByStore.constEnd(); ++it) {
        names.push_back(KccEnvironment::dbName(it.key()));
        // LMDB takes database names as C strings, so a name with an inner NUL would be cut short
        // and could reach another store. One such name fails the whole read.
        if (names.back().contains('\0'))
            return false;
    }
    const bool ok = environment.read(names, [&](MDB_txn* txn, const std::vector<MDB_dbi>& handles,
                                                const std::vector<bool>& exists) {
        // Starting from empty makes the result independent of how often the body is run.
        out.clear();
        size_t storeIndex = 0;
        for (auto it = keysByStore.constBegin(); it != keysByStore.constEnd(); ++it, ++storeIndex) {
            // Creates the entry even when the key list is empty, so a successful read names each
            // requested store.
            QVariantMap& values = out[it.key()];
            for (const QString& key : it.value()) {
                const QByteArray k = key.toUtf8();
                // The limit counts UTF-8 bytes, not characters: 256 times "é" is 512 bytes and
                // answers a null variant without asking LMDB.
                if (!exists[storeIndex] || k.isEmpty() || k.size() > 511) {
                    values.insert(key, QVariant());
                    continue;
                }
                MDB_val kv{static_cast<size_t>(k.size()), const_cast<char*>(k.constData())};
                MDB_val v;
                // The value points into the memory map and is valid only inside the transaction,
                // so it is decoded at once. An absent key is a normal answer; other error codes
                // end the read.
                const int rc = mdb_get(txn, handles[storeIndex], &kv, &v);
                if (rc == MDB_NOTFOUND)
                    values.insert(key, QVariant());
                else if (rc == 0)
                    values.insert(
                        key, KccValueCodec::decode(static_cast<const char*>(v.mv_data), v.mv_size));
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

}  // namespace

bool KccStore::snapshotRead(const QMap<QString, QStringList>& keysByStore,
                            QMap<QString, QVariantMap>& out) const
{
    return snapshotReadOf(d->environment, keysByStore, out);
}

bool KccStore::readAll(const QString& store, QVariantMap& out) const
{
    out.clear();
    const QByteArray name = KccEnvironment::dbName(store);
    if (name.contains('\0'))
        return false;
    const bool ok = d->environment.read({name}, [&](MDB_txn* txn,
                                                    const std::vector<MDB_dbi>& handles,
                                                    const std::vector<bool>& exists) {
        out.clear();
        if (!exists[0])
            return 0;  // a store never written reads as empty
        MDB_cursor* cursor = nullptr;
        int rc = mdb_cursor_open(txn, handles[0], &cursor);
        MDB_val k;
        MDB_val v;
        // The first step uses MDB_FIRST and later ones MDB_NEXT. MDB_NOTFOUND ends the loop, at
        // once for an empty database, and is turned into success below.
        for (int op = MDB_FIRST; rc == 0; op = MDB_NEXT) {
            rc = mdb_cursor_get(cursor, &k, &v, static_cast<MDB_cursor_op>(op));
            if (rc == 0) {
                out.insert(QString::fromUtf8(static_cast<const char*>(k.mv_data),
                                             static_cast<int>(k.mv_size)),
                           KccValueCodec::decode(static_cast<const char*>(v.mv_data), v.mv_size));
            }
        }
        // LMDB does not free a read transaction's cursor with the transaction, so it is closed on
        // error paths too. It is null if opening it failed.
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

// This and the next three functions only forward, so their callers need no definition of
// KccStoreState.
bool enqueue(KccStoreState& state, Request request)
{
    return state.queue.enqueue(std::move(request));
}

bool runSync(KccStoreState& state, const Request& request, int& rc)
{
    return state.queue.runSync(request, rc);
}

bool readRaw(KccStoreState& state, const std::vector<QByteArray>& names, const RawReadBody& body)
{
    return state.environment.read(names, body);
}

bool isOpen(const KccStoreState& state)
{
    return state.environment.isOpen();
}

bool batchRead(KccStoreState& state, const QString& store, const QStringList& keys,
               QVariantMap& out)
{
    // Wraps the single store in a one-entry map, so key limits and null answers are the same as in
    // snapshotRead().
    QMap<QString, QStringList> request;
    request.insert(store, keys);
    QMap<QString, QVariantMap> values;
    if (!snapshotReadOf(state.environment, request, values)) {
        out.clear();
        return false;
    }
    out = values.value(store);
    return true;
}

}  // namespace kccstore

}  // namespace khost
