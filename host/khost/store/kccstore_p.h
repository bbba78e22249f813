// Internals of KccStore shared with its store service (kccstoreservice.cpp).
#pragma once

#include <runlib/kcc.h>

#include <lmdb.h>

#include <functional>
#include <vector>

namespace khost {

struct KccStoreState;  // defined in kccstore.cpp

namespace kccstore {

// One write request: one write transaction over all the stores it names.
struct Request
{
    QList<runlib::kcc::StoreWrite> writes;
    bool overwrite = false;
    QVariantMap user;
    runlib::kcc::WriteCallback callback;
};

// Queues the request for the writer thread; its callback runs there after the commit.
// Answers false (and never calls back) when no store is open or it is closing.
bool enqueue(KccStoreState& store, Request request);

// Runs the request on the writer thread (inline when called from it) and waits for the
// commit. `rc` is the LMDB return code, 0 on success. The request's callback is not
// called. Answers false when no store is open.
bool runSync(KccStoreState& store, const Request& request, int& rc);

// Reads keys of one store in one read transaction; see KccStore::snapshotRead.
bool batchRead(KccStoreState& state, const QString& store, const QStringList& keys,
               QVariantMap& out);

// Runs `body` over the named databases in one read transaction (KccEnvironment::read):
// values are seen as stored, without decoding. Answers false when no store is open.
using RawReadBody = std::function<int(MDB_txn* txn, const std::vector<MDB_dbi>& handles,
                                      const std::vector<bool>& exists)>;
bool readRaw(KccStoreState& state, const std::vector<QByteArray>& names, const RawReadBody& body);

bool isOpen(const KccStoreState& store);

}  // namespace kccstore
}  // namespace khost
