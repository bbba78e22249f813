// Creates waits whose callbacks run on the threads of a wait thread pool.
#pragma once

#include "platform/iwait.h"

#include <functional>
#include <memory>

namespace kconcurrent {

class IWaitThreadPool
{
public:
    using Callback = std::function<void(WaitResult)>;

    virtual ~IWaitThreadPool() = default;
    // A new, disarmed wait on `handle`, or null when the system refuses to wait on it.
    // The handle must stay open until the wait is destroyed.
    virtual std::unique_ptr<IWait> createWait(WaitHandle handle, Callback callback) = 0;
};

// The process-wide wait thread pool, created at first use and destroyed at exit.
IWaitThreadPool* waitThreadPool();

}  // namespace kconcurrent
