// The interface of the store a host runtime registers (see hostapi/khostregistry.h).
#pragma once

#include <hostapi/khostexport.h>

#include <runlib/kcc.h>

namespace hostapi {

/// \brief The store behind runlib::kcc: the store service plus the synchronous write
/// flushWrite() needs.
///
/// \code
/// const QSharedPointer<hostapi::KHostStore> store = hostapi::KHostRegistry::store();
/// int rc = 0;
/// const bool ok = store && store->isOpen() && store->writeSync({write}, false, rc) && rc == 0;
/// \endcode
class KHOST_EXPORT KHostStore : public runlib::kcc::IStoreService
{
public:
    // Whether the store can be used now (open, in this process).
    virtual bool isOpen() = 0;
    // Runs one write request to its commit; `rc` is the store's return code, 0 on
    // success. Answers false when the request could not be handed over.
    virtual bool writeSync(const QList<runlib::kcc::StoreWrite>& writes, bool overwrite,
                           int& rc) = 0;
};

}  // namespace hostapi
