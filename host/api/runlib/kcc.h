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

/// \brief Options of a read: the store (empty: the default store) and a flag the batch
/// read passes through unchanged (the reference store does not interpret it).
///
/// \code
/// runlib::kcc::ReadOptions options;
/// options.store = QStringLiteral("kpx_60_data");
/// const QVariant version = runlib::kcc::flushRead(QStringLiteral("config/ver"), 0, options);
/// \endcode
struct KHOST_EXPORT ReadOptions
{
    QString store;
    int flag = 0;
};

// Completion of an asynchronous write: success flag and an information map carrying
// the caller's user map plus "ccSdkMdbxError" (the LMDB return code, 0 on success).
// Called on the store's own writer thread, never on the caller's.
using WriteCallback = std::function<void(bool ok, const QVariantMap& info)>;

/// \brief One operation of a write request: a put of a value or a delete of a key.
///
/// \code
/// const runlib::kcc::WriteOp put{QStringLiteral("lastTheme"), QStringLiteral("dark")};
/// const runlib::kcc::WriteOp drop{QStringLiteral("oldKey"), {}, runlib::kcc::WriteOp::Delete};
/// \endcode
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

/// \brief The operations of a write request that go to one named store. `textPuts` (for
/// a service that acceptsTextPuts()) precede `ops`.
///
/// \code
/// runlib::kcc::StoreWrite write;
/// write.store = QStringLiteral("myhost_state");
/// write.ops.append(runlib::kcc::WriteOp{QStringLiteral("lastTheme"), QStringLiteral("dark")});
/// \endcode
struct KHOST_EXPORT StoreWrite
{
    QList<WriteOp> ops;
    QString store;
    TextPuts textPuts;
};

/// \brief Options of a write across several stores. overwrite 1 empties the named stores
/// first, in the same transaction. The two integers are reserved (callers pass 0 and 1).
///
/// \code
/// runlib::kcc::MultiWriteOptions options;
/// options.callback = [](bool ok, const QVariantMap& info) {
///     if (!ok)
///         qWarning() << "store write failed, rc" << info.value(QStringLiteral("ccSdkMdbxError"));
/// };
/// runlib::kcc::service()->write({write}, options);
/// \endcode
struct KHOST_EXPORT MultiWriteOptions
{
    int reserved0 = 0;
    int reserved1 = 1;
    WriteCallback callback;
    quint8 overwrite = 0;
    QVariantMap user;
};

/// \brief Options of a one-store write and of flushWrite(). An empty store means the
/// default store.
///
/// \code
/// runlib::kcc::WriteOptions options;
/// options.store = QStringLiteral("myhost_state");
/// runlib::kcc::flushWrite(QStringLiteral("lastRun"), QDateTime::currentSecsSinceEpoch(), {}, {},
///                         options);
/// \endcode
struct KHOST_EXPORT WriteOptions
{
    QString store;
    int reserved0 = 0;
    int reserved1 = 1;
    quint8 overwrite = 0;
    WriteCallback callback;
    QVariantMap user;
};

/// \brief The store service. Thread-safe; every write request runs as one write
/// transaction and is committed durably before its callback runs.
///
/// \code
/// QVariantMap values;
/// runlib::kcc::IStoreService* store = runlib::kcc::service();  // null without a runtime
/// const runlib::kcc::ReadOptions data{QStringLiteral("kpx_60_data")};
/// if (store && store->batchRead({QStringLiteral("config/ver")}, data, values))
///     qInfo() << "stored version" << values.value(QStringLiteral("config/ver"));
/// \endcode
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
