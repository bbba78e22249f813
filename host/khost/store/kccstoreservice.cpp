#include "kccstoreservice.h"

#include "kccstore.h"
#include "kccstore_p.h"

namespace khost {

using runlib::kcc::MultiWriteOptions;
using runlib::kcc::ReadOptions;
using runlib::kcc::StoreWrite;
using runlib::kcc::WriteOp;
using runlib::kcc::WriteOptions;

KccStoreService& KccStoreService::instance()
{
    // Never destroyed: the library may still call in while static destructors run.
    static KccStoreService* service = new KccStoreService;
    return *service;
}

bool KccStoreService::isOpen()
{
    return KccStore::isOpen();
}

// Any non-zero overwrite flag replaces the named stores; only 0 and 1 are ever passed.

bool KccStoreService::batchRead(const QStringList& keys, const ReadOptions& options, QVariantMap& out)
{
    // options.flag has no meaning for this store: presence is answered per key.
    return kccstore::batchRead(options.store, keys, out);
}

bool KccStoreService::write(const QList<StoreWrite>& writes, const MultiWriteOptions& options)
{
    kccstore::Request request;
    request.writes = writes;
    request.overwrite = options.overwrite != 0;
    request.user = options.user;
    request.callback = options.callback;
    return kccstore::enqueue(std::move(request));
}

bool KccStoreService::writeOne(const QList<WriteOp>& ops, const WriteOptions& options)
{
    kccstore::Request request;
    StoreWrite one;
    one.ops = ops;
    one.store = options.store;
    request.writes.append(one);
    request.overwrite = options.overwrite != 0;
    request.user = options.user;
    request.callback = options.callback;
    return kccstore::enqueue(std::move(request));
}

bool KccStoreService::writeSync(const QList<StoreWrite>& writes, bool overwrite, int& rc)
{
    kccstore::Request request;
    request.writes = writes;
    request.overwrite = overwrite;
    return kccstore::runSync(request, rc);
}

}  // namespace khost
