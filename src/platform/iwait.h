// One wait on a waitable descriptor: while armed, the owner's callback runs on a wait
// thread each time the descriptor becomes readable. Created disarmed by a wait thread
// pool (IWaitThreadPool).
#pragma once

namespace kconcurrent {

// A waitable handle: a file descriptor that becomes readable when signalled (eventfd,
// inotify descriptor, pipe end).
using WaitHandle = int;

// Result of one wait, passed to the callback: 0 when the handle was signalled
// (readable), otherwise the poll event bits that ended the wait (error, hang-up).
using WaitResult = int;
constexpr WaitResult WaitSignalled = 0;

class IWait
{
public:
    virtual ~IWait() = default;
    // Arms the wait.
    virtual void start() {}
    // Disarms the wait; on return no callback runs any more, except one running on the
    // calling thread itself.
    virtual void stop() {}
};

}  // namespace kconcurrent
