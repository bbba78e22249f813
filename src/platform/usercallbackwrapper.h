// State shared between one wait and the callbacks it runs. A wait thread keeps the
// wrapper alive while it runs the callback, so a callback may destroy its own wait.
#pragma once

#include "platform/iwait.h"

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace kconcurrent {

class UserCallbackWrapper : public std::enable_shared_from_this<UserCallbackWrapper>
{
public:
    UserCallbackWrapper(std::function<void(WaitResult)> callback, WaitHandle handle)
        : callback(std::move(callback)), handle(handle)
    {
    }

    const std::function<void(WaitResult)> callback;
    // The descriptor the wait is armed on.
    const WaitHandle handle;
    // True while the wait is to be re-armed after each callback.
    std::atomic<bool> armed{false};
    // The thread running the callback right now; a default id when none.
    std::atomic<std::thread::id> callbackThreadId{};
};

}  // namespace kconcurrent
