#include "platform/linuxwait.h"

#include "platform/linuxwaitthreadpool_p.h"
#include "platform/usercallbackwrapper.h"

#include <sys/epoll.h>
#include <unistd.h>

namespace kconcurrent {

LinuxWait::LinuxWait(std::shared_ptr<LinuxWaitThreadPool::Private> pool,
                     std::shared_ptr<UserCallbackWrapper> wrapper, quint64 id)
    : m_pool(std::move(pool)), m_wrapper(std::move(wrapper)), m_id(id)
{
}

LinuxWait::~LinuxWait()
{
    stop();
    {
        std::lock_guard<std::mutex> lock(m_pool->mutex);
        (void)::epoll_ctl(m_pool->epollFd, EPOLL_CTL_DEL, m_wrapper->handle, nullptr);
        m_pool->slots.erase(m_id);
    }
    ::close(m_wrapper->handle);
}

void LinuxWait::start()
{
    m_wrapper->armed.store(true);
    std::lock_guard<std::mutex> lock(m_pool->mutex);
    auto it = m_pool->slots.find(m_id);
    // While a callback runs, its thread re-arms when it is done; arming now could start
    // a second callback of this wait next to the running one.
    if (it == m_pool->slots.end() || it->second.running || !m_wrapper->armed.load())
        return;
    m_pool->modify(m_wrapper->handle, m_id, true);
}

void LinuxWait::stop()
{
    m_wrapper->armed.store(false);
    std::unique_lock<std::mutex> lock(m_pool->mutex);
    m_pool->modify(m_wrapper->handle, m_id, false);
    if (m_wrapper->callbackThreadId.load() == std::this_thread::get_id())
        return;
    // Reports already taken by a wait thread but not started are cancelled by the
    // cleared armed flag; a running callback is waited for.
    m_pool->callbackDone.wait(lock, [this] {
        auto it = m_pool->slots.find(m_id);
        return it == m_pool->slots.end() || !it->second.running;
    });
}

}  // namespace kconcurrent
