// Process-wide registry of waits: maps (owner, handle) pairs to waits of the wait thread
// pool, so that many owners share a few wait threads.
#pragma once

#include "platform/iwait.h"

#include <functional>
#include <memory>

namespace kconcurrent {

class IWaitCenter
{
public:
    using Callback = std::function<void(WaitHandle, WaitResult)>;

    virtual ~IWaitCenter() = default;
    // Starts waiting on `handle` for `owner`; `callback` runs on a wait thread each time
    // the handle is signalled. False when the pool refuses the handle or the pair is
    // already registered (that registration stays as it is).
    virtual bool registerWait(const void* owner, WaitHandle handle, Callback callback) = 0;
    // Ends the registration; on return its callback is not running any more, unless the
    // call comes from that callback. Unknown pairs are ignored.
    virtual void unregisterWait(const void* owner, WaitHandle handle) = 0;
    virtual bool empty() const = 0;
};

// The process-wide wait center, created at first use and destroyed at exit.
std::shared_ptr<IWaitCenter> waitCenter();

}  // namespace kconcurrent
