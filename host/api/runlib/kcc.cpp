// runlib::kcc over the store the host runtime registered.
#include <runlib/kcc.h>

#include <hostapi/khostregistry.h>
#include <runlib/khoststore.h>

#include <utility>

namespace runlib {
namespace kcc {

QVariant flushRead(const QString& key, const QVariant& defaultValue, const ReadOptions& options)
{
    if (key.isEmpty())
        return defaultValue;
    const QSharedPointer<hostapi::KHostStore> store = hostapi::KHostRegistry::store();
    QVariantMap out;
    if (!store || !store->isOpen() || !store->batchRead(QStringList{key}, options, out))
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
    const QSharedPointer<hostapi::KHostStore> store = hostapi::KHostRegistry::store();
    if (!store || !store->isOpen())
        return false;
    StoreWrite one;
    one.ops.append(WriteOp{key, value, WriteOp::Put});
    one.store = options.store;
    int rc = 0;
    if (!store->writeSync(QList<StoreWrite>{one}, options.overwrite != 0, rc))
        return false;
    WriteCallback done = std::move(callback);
    if (!done)
        done = options.callback;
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
    const QSharedPointer<hostapi::KHostStore> store = hostapi::KHostRegistry::store();
    // The registry keeps the store object until the process ends, so the raw pointer
    // stays valid.
    return store && store->isOpen() ? store.data() : nullptr;
}

}  // namespace kcc
}  // namespace runlib
