// The store service of the host API (runlib::kcc) over this runtime's LMDB store
// (KccStore). One object for the whole process; KccStore registers it when it opens.
// Thread-safe like the store.
#pragma once

#include <runlib/khoststore.h>

namespace khost {

class KccStoreService final : public hostapi::KHostStore
{
public:
    static KccStoreService& instance();

    bool isOpen() override;
    bool batchRead(const QStringList& keys, const runlib::kcc::ReadOptions& options,
                   QVariantMap& out) override;
    bool write(const QList<runlib::kcc::StoreWrite>& writes,
               const runlib::kcc::MultiWriteOptions& options) override;
    bool writeOne(const QList<runlib::kcc::WriteOp>& ops,
                  const runlib::kcc::WriteOptions& options) override;
    bool writeSync(const QList<runlib::kcc::StoreWrite>& writes, bool overwrite, int& rc) override;

private:
    KccStoreService() = default;
};

}  // namespace khost
