// runlib::kcc over the host's LMDB store (khost::KccStore).
#include <runlib/kcc.h>

#include <khost/kccstore.h>
#include <khost/kccstore_p.h>

namespace runlib {
namespace kcc {

namespace {

// Any non-zero overwrite flag replaces the named stores; only 0 and 1 are ever passed.
class StoreService final : public IStoreService
{
public:
    bool batchRead(const QStringList& keys, const ReadOptions& options, QVariantMap& out) override
    {
        // options.flag has no meaning for this store: presence is answered per key.
        return khost::kccstore::batchRead(options.store, keys, out);
    }

    bool write(const QList<StoreWrite>& writes, const MultiWriteOptions& options) override
    {
        khost::kccstore::Request request;
        request.writes = writes;
        request.overwrite = options.overwrite != 0;
        request.user = options.user;
        request.callback = options.callback;
        return khost::kccstore::enqueue(std::move(request));
    }

    bool writeOne(const QList<WriteOp>& ops, const WriteOptions& options) override
    {
        khost::kccstore::Request request;
        StoreWrite one;
        one.ops = ops;
        one.store = options.store;
        request.writes.append(one);
        request.overwrite = options.overwrite != 0;
        request.user = options.user;
        request.callback = options.callback;
        return khost::kccstore::enqueue(std::move(request));
    }
};

StoreService& storeService()
{
    static StoreService instance;
    return instance;
}

}  // namespace

QVariant flushRead(const QString& key, const QVariant& defaultValue, const ReadOptions& options)
{
    if (key.isEmpty())
        return defaultValue;
    QVariantMap out;
    if (!khost::kccstore::batchRead(options.store, QStringList{key}, out))
        return defaultValue;
    const QVariant value = out.value(key);
    return value.isValid() ? value : defaultValue;
}

// The callback argument wins over options.callback; either is called on this thread
// after the commit, also when the write failed (ok false, "ccSdkMdbxError" the code).
// `extra` is added to options.user for the information map.
bool flushWrite(const QString& key, const QVariant& value, WriteCallback callback,
                const QMap<QString, QVariant>& extra, const WriteOptions& options)
{
    khost::kccstore::Request request;
    StoreWrite one;
    one.ops.append(WriteOp{key, value, WriteOp::Put});
    one.store = options.store;
    request.writes.append(one);
    request.overwrite = options.overwrite != 0;
    int rc = 0;
    if (!khost::kccstore::runSync(request, rc))
        return false;
    const WriteCallback& done = callback ? callback : options.callback;
    if (done) {
        QVariantMap info = options.user;
        for (auto it = extra.constBegin(); it != extra.constEnd(); ++it)
            info.insert(it.key(), it.value());
        info.insert(QStringLiteral("ccSdkMdbxError"), rc);
        done(rc == 0, info);
    }
    return rc == 0;
}

IStoreService* service()
{
    return khost::KccStore::isOpen() ? &storeService() : nullptr;
}

}  // namespace kcc
}  // namespace runlib
