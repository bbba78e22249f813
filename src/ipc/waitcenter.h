// The wait center over a wait thread pool (see IWaitCenter). Thread-safe; callbacks may
// register and unregister, also their own registration.
#pragma once

#include "ipc/iwaitcenter.h"

#include <QHash>
#include <QPair>

#include <mutex>

namespace kconcurrent {

class IWaitThreadPool;

class WaitCenter : public IWaitCenter
{
public:
    // `pool` must outlive the wait center; null means the process-wide pool.
    explicit WaitCenter(IWaitThreadPool* pool = nullptr);
    // Stops and closes every remaining wait, outside the mutex.
    ~WaitCenter() override;

    WaitCenter(const WaitCenter&) = delete;
    WaitCenter& operator=(const WaitCenter&) = delete;

    bool registerWait(const void* owner, WaitHandle handle, Callback callback) override;
    void unregisterWait(const void* owner, WaitHandle handle) override;
    bool empty() const override;

private:
    using Key = QPair<quintptr, WaitHandle>;

    IWaitThreadPool* const m_pool;
    mutable std::mutex m_mutex;
    QHash<Key, std::shared_ptr<IWait>> m_waits;
};

}  // namespace kconcurrent
