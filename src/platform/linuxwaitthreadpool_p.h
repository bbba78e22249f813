// Internals of LinuxWaitThreadPool shared with LinuxWait. Held by shared pointer by the
// pool and by every wait, so a wait that outlives the pool object can still be stopped
// and closed safely.
#pragma once

#include "platform/iwait.h"
#include "platform/linuxwaitthreadpool.h"

#include <QtGlobal>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kconcurrent {

class UserCallbackWrapper;

struct LinuxWaitThreadPool::Private
{
    struct Slot
    {
        std::weak_ptr<UserCallbackWrapper> wrapper;
        bool running = false;  // a wait thread is inside the callback or its re-arm
    };

    Private() = default;
    ~Private();
    Private(const Private&) = delete;
    Private& operator=(const Private&) = delete;

    bool open(int threadCount);
    void shutDown();
    void run();

    // The wait's descriptor armed for one readiness report (true), or registered with
    // no interest (false). Called with `mutex` held.
    bool modify(int fd, quint64 id, bool interested);

    int epollFd = -1;
    int wakeFd = -1;  // readable once the pool shuts down
    std::vector<std::thread> threads;

    std::mutex mutex;
    std::condition_variable callbackDone;
    std::unordered_map<quint64, Slot> slots;
    quint64 nextId = 1;  // 0 is the wake descriptor
};

}  // namespace kconcurrent
