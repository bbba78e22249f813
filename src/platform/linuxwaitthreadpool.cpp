#include "platform/linuxwaitthreadpool.h"

#include "platform/linuxwait.h"
#include "platform/linuxwaitthreadpool_p.h"
#include "platform/usercallbackwrapper.h"

#include <algorithm>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace kconcurrent {

namespace {
constexpr quint64 WakeId = 0;
}  // namespace

LinuxWaitThreadPool::Private::~Private()
{
    shutDown();
    if (epollFd >= 0)
        ::close(epollFd);
    if (wakeFd >= 0)
        ::close(wakeFd);
}

bool LinuxWaitThreadPool::Private::open(int threadCount)
{
    epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epollFd < 0 || wakeFd < 0)
        return false;
    // Level-triggered and never consumed: once written, every wait thread sees it.
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = WakeId;
    if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &ev) != 0)
        return false;
    try {
        for (int i = 0; i < threadCount; ++i)
            threads.emplace_back([this] { run(); });
    } catch (...) {
        return false;
    }
    return true;
}

void LinuxWaitThreadPool::Private::shutDown()
{
    if (wakeFd >= 0 && !threads.empty()) {
        const eventfd_t one = 1;
        (void)::eventfd_write(wakeFd, one);
    }
    for (std::thread& t : threads) {
        if (t.joinable())
            t.join();
    }
    threads.clear();
}

bool LinuxWaitThreadPool::Private::modify(int fd, quint64 id, bool interested)
{
    epoll_event ev{};
    // EPOLLONESHOT also without interest: error and hang-up are always reported, and
    // one-shot keeps a broken descriptor from being reported again and again.
    ev.events = EPOLLONESHOT | (interested ? EPOLLIN : 0u);
    ev.data.u64 = id;
    return ::epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &ev) == 0;
}

void LinuxWaitThreadPool::Private::run()
{
    pthread_setname_np(pthread_self(), "kpellix-wait");
    for (;;) {
        epoll_event ev{};
        const int n = ::epoll_wait(epollFd, &ev, 1, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (n == 0)
            continue;
        if (ev.data.u64 == WakeId)
            return;

        const quint64 id = ev.data.u64;
        std::shared_ptr<UserCallbackWrapper> wrapper;
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto it = slots.find(id);
            if (it == slots.end())
                continue;  // the wait is gone
            wrapper = it->second.wrapper.lock();
            // Not armed: stopped after the report was taken but before the callback
            // started, so the callback is cancelled.
            if (!wrapper || !wrapper->armed.load())
                continue;
            it->second.running = true;
            wrapper->callbackThreadId.store(std::this_thread::get_id());
        }

        const bool signalled = (ev.events & EPOLLIN) != 0;
        const WaitResult result = signalled ? WaitSignalled : static_cast<WaitResult>(ev.events);
        wrapper->callback(result);
        wrapper->callbackThreadId.store(std::thread::id());

        {
            std::lock_guard<std::mutex> lock(mutex);
            auto it = slots.find(id);
            if (it != slots.end()) {
                it->second.running = false;
                // An error or hang-up does not clear by itself; re-arming would only
                // report it again at once, so such a wait stays disarmed.
                if (signalled && wrapper->armed.load())
                    modify(wrapper->handle, id, true);
            }
        }
        callbackDone.notify_all();
        wrapper.reset();
    }
}

LinuxWaitThreadPool::LinuxWaitThreadPool(int threadCount) : d(std::make_shared<Private>())
{
    if (threadCount <= 0)
        threadCount = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 2, 4);
    if (!d->open(threadCount))
        d->shutDown();
}

LinuxWaitThreadPool::~LinuxWaitThreadPool()
{
    d->shutDown();
}

bool LinuxWaitThreadPool::isValid() const
{
    return d->epollFd >= 0 && !d->threads.empty();
}

std::unique_ptr<IWait> LinuxWaitThreadPool::createWait(WaitHandle handle, Callback callback)
{
    if (!isValid() || handle < 0)
        return nullptr;
    // A duplicate of our own: epoll holds one registration per descriptor, and one
    // handle may be waited on by several owners.
    const int fd = ::fcntl(handle, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    auto wrapper = std::make_shared<UserCallbackWrapper>(std::move(callback), fd);
    quint64 id = 0;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        id = d->nextId++;
        epoll_event ev{};
        ev.events = EPOLLONESHOT;  // registered, disarmed
        ev.data.u64 = id;
        if (::epoll_ctl(d->epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) {
            ::close(fd);
            return nullptr;
        }
        d->slots[id].wrapper = wrapper;
    }
    return std::make_unique<LinuxWait>(d, std::move(wrapper), id);
}

namespace {
LinuxWaitThreadPool* processWaitThreadPool()
{
    static LinuxWaitThreadPool pool;
    return &pool;
}
}  // namespace

IWaitThreadPool* waitThreadPool()
{
    return processWaitThreadPool();
}

}  // namespace kconcurrent
