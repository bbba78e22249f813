// Configuration-center store of the host: named key-value stores whose values keep
// their variant type. The reference runtime keeps them in one LMDB environment under
// <home>/kcc/, one named database per store; the default store holds settings keys.
#pragma once

#include <hostapi/khostexport.h>
#include <runlib/kcctextputs.h>

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <functional>

namespace runlib {
namespace kcc {

// Options of a read. An empty store name means the default store. `flag` is passed
// through by the batch read unchanged (the reference store does not interpret it).
struct KHOST_EXPORT ReadOptions
{
    QString store;
    int flag = 0;
};

// Completion of an asynchronous write: success flag and an information map carrying
// the caller's user map plus "ccSdkMdbxError" (the LMDB return code, 0 on success).
// Called on the store's own writer thread, never on the caller's.
using WriteCallback = std::function<void(bool ok, const QVariantMap& info)>;

// One operation of a write request.
struct KHOST_EXPORT WriteOp
{
    enum Kind
    {
        Put = 1,
        Delete = 2
    };
    QString key;
    QVariant value;
    int kind = Put;
};

// The operations of a write request that go to one named store. `textPuts` (for a
// service that acceptsTextPuts()) precede `ops`.
struct KHOST_EXPORT StoreWrite
{
    QList<WriteOp> ops;
    QString store;
    TextPuts textPuts;
};

// Options of a several-stores write. overwrite 1 empties the named stores first, in the
// same transaction. The two integers are reserved (passed as 0 and 1 by callers).
struct KHOST_EXPORT MultiWriteOptions
{
    int reserved0 = 0;
    int reserved1 = 1;
    WriteCallback callback;
    quint8 overwrite = 0;
    QVariantMap user;
};

// Options of a one-store write and of flushWrite. An empty store means the default store.
struct KHOST_EXPORT WriteOptions
{
    QString store;
    int reserved0 = 0;
    int reserved1 = 1;
    quint8 overwrite = 0;
    WriteCallback callback;
    QVariantMap user;
};

// The store service. Thread-safe; every write request runs as one write transaction
// and is committed durably before its callback runs.
class KHOST_EXPORT IStoreService
{
public:
    virtual ~IStoreService() = default;
    // Reads several keys of one store; absent keys come back as null variants.
    // Answers false when the store cannot be read.
    virtual bool batchRead(const QStringList& keys, const ReadOptions& options,
                           QVariantMap& out) = 0;
    // Queues one write request across several stores. Answers false (and never calls
    // back) when the request cannot be queued.
    virtual bool write(const QList<StoreWrite>& writes, const MultiWriteOptions& options) = 0;
    // Queues one write request for the store named in the options.
    virtual bool writeOne(const QList<WriteOp>& ops, const WriteOptions& options) = 0;
    // Whether write() reads StoreWrite::textPuts; a service that does not ignores them,
    // so callers send those puts as ops instead.
    virtual bool acceptsTextPuts() const { return false; }
};

// Synchronous read of one key; `defaultValue` when absent or when no store is open.
KHOST_EXPORT QVariant flushRead(const QString& key, const QVariant& defaultValue,
                                const ReadOptions& options = ReadOptions());

// Synchronous, durable write of one key (to options.store, default store when empty).
// `callback`, when set, is called after the commit on the calling thread.
KHOST_EXPORT bool flushWrite(const QString& key, const QVariant& value, WriteCallback callback = {},
                             const QMap<QString, QVariant>& extra = {},
                             const WriteOptions& options = WriteOptions());

// The process's store service; null when no host runtime is open.
KHOST_EXPORT IStoreService* service();

}  // namespace kcc
}  // namespace runlib
