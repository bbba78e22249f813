/*
 * Passes each host store call on to the kccstore functions together with this service's state.
 * Each method first turns the weak state pointer into a strong one, which keeps the state alive
 * until the call returns, and answers false when that fails. Reads go straight through, while the
 * writes first pack their arguments into a kccstore::Request and hand it over.
 */
#include "kccstoreservice.h"

#include "kccstore.h"
#include "kccstore_p.h"

namespace khost {

using runlib::kcc::MultiWriteOptions;
using runlib::kcc::ReadOptions;
using runlib::kcc::StoreWrite;
using runlib::kcc::WriteOp;
using runlib::kcc::WriteOptions;

KccStoreService::KccStoreService(const QWeakPointer<KccStoreState>& state) : m_state(state) {}

// The answer holds only for the moment of the call: the store may close right after it, so a
// caller still has to look at the result of each later read or write.
bool KccStoreService::isOpen()
{
    const QSharedPointer<KccStoreState> state = m_state.toStrongRef();
    return state && kccstore::isOpen(*state);
}

// Any non-zero overwrite flag replaces the named stores; only 0 and 1 are ever passed.

bool KccStoreService::batchRead(const QStringList& keys, const ReadOptions& options,
                                QVariantMap& out)
{
    // options.flag has no meaning for this store: presence is answered per key.
    const QSharedPointer<KccStoreState> state = m_state.toStrongRef();
    // Clearing the map keeps entries from an earlier call from passing for results of this one.
    if (!state) {
        out.clear();
        return false;
    }
    return kccstore::batchRead(*state, options.store, keys, out);
}

bool KccStoreService::readRaw(const std::vector<QByteArray>& names,
                              const kccstore::RawReadBody& body)
{
    const QSharedPointer<KccStoreState> state = m_state.toStrongRef();
    return state && kccstore::readRaw(*state, names, body);
}

bool KccStoreService::write(const QList<StoreWrite>& writes, const MultiWriteOptions& options)
{
    kccstore::Request request;
    request.writes = writes;
    request.overwrite = options.overwrite != 0;
    request.user = options.user;
    request.callback = options.callback;
    const QSharedPointer<KccStoreState> state = m_state.toStrongRef();
    return state && kccstore::enqueue(*state, std::move(request));
}

bool KccStoreService::writeOne(const QList<WriteOp>& ops, const WriteOptions& options)
{
    kccstore::Request request;
    StoreWrite one;
    // A write to one store travels as a list with a single StoreWrite.
    one.ops = ops;
    one.store = options.store;
    request.writes.append(one);
    request.overwrite = options.overwrite != 0;
    request.user = options.user;
    request.callback = options.callback;
    const QSharedPointer<KccStoreState> state = m_state.toStrongRef();
    return state && kccstore::enqueue(*state, std::move(request));
}

bool KccStoreService::writeSync(const QList<StoreWrite>& writes, bool overwrite, int& rc)
{
    kccstore::Request request;
    request.writes = writes;
    request.overwrite = overwrite;
    const QSharedPointer<KccStoreState> state = m_state.toStrongRef();
    // Without a state runSync() is not reached and rc keeps the caller's value.
    return state && kccstore::runSync(*state, request, rc);
}

}  // namespace khost
