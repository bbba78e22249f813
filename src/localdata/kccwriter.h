// KConfigWriter over the host configuration-center store: hands each write to the store
// service as one request across the project's data, key index and ids stores, marks the
// host's shared-data object of the project while the write is under way and relays the
// store's completion.
#pragma once

#include "localdata/kconfigwriter.h"
#include "manager/kpellixproject.h"

#include <QString>

namespace runlib {
namespace kcc {
struct StoreWrite;
}  // namespace kcc
}  // namespace runlib

class KCCWriter : public KConfigWriter
{
    Q_OBJECT
public:
    // Main thread (the thread whose event loop receives the completions).
    explicit KCCWriter(qint64 projectId);
    ~KCCWriter() override;

    // Pool thread.
    bool partialUpdate(const LocalDataChanges& changes, const QVariantMap& ids,
                       const ChangeNotice& notice) override;
    bool overwriteAll(LocalDataChanges&& changes, const QVariantMap& ids,
                      const ChangeNotice& notice) override;
    bool overwriteIdsOnly(const QVariantMap& ids, const ChangeNotice& notice) override;
    bool updateIdsCache(const QVariantMap& cache) override;

private slots:
    void onAsyncWriteFinished(KPellixProject project, bool ok, int error);

private:
    bool storesAvailable() const;
    bool writeConfig(runlib::kcc::StoreWrite&& data, runlib::kcc::StoreWrite&& keyIndex,
                     const QVariantMap& ids, bool overwrite);
    bool takeSharedData(const ChangeNotice& notice);
    void releaseSharedData();

    qint64 m_projectId;
    QString m_dataStore;
    QString m_idsStore;
    QString m_keyIndexStore;
};
