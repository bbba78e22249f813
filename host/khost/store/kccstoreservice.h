// The store service of the host API (runlib::kcc) over this runtime's LMDB store
// (KccStore). Each store object has one; the store registers it when it opens and
// withdraws it when it closes. It holds the store's state weakly: once the store object
// is gone it answers like a closed store. Thread-safe like the store.
#pragma once

#include "kccstore_p.h"

#include <runlib/khoststore.h>

#include <QWeakPointer>

namespace khost {

struct KccStoreState;

class KccStoreService final : public hostapi::KHostStore
{
public:
    explicit KccStoreService(const QWeakPointer<KccStoreState>& state);

    bool isOpen() override;
    bool batchRead(const QStringList& keys, const runlib::kcc::ReadOptions& options,
                   QVariantMap& out) override;
    bool write(const QList<runlib::kcc::StoreWrite>& writes,
               const runlib::kcc::MultiWriteOptions& options) override;
    bool writeOne(const QList<runlib::kcc::WriteOp>& ops,
                  const runlib::kcc::WriteOptions& options) override;
    bool writeSync(const QList<runlib::kcc::StoreWrite>& writes, bool overwrite, int& rc) override;
    bool acceptsTextPuts() const override { return true; }

    // For the runtime's own readers: `body` in one read transaction over the named
    // databases, values as stored (kccstore::readRaw). False when the store is closed.
    bool readRaw(const std::vector<QByteArray>& names, const kccstore::RawReadBody& body);

private:
    QWeakPointer<KccStoreState> m_state;
};

}  // namespace khost
