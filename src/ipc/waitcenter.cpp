#include "ipc/waitcenter.h"

#include "platform/iwaitthreadpool.h"

namespace kconcurrent {

WaitCenter::WaitCenter(IWaitThreadPool* pool) : m_pool(pool ? pool : waitThreadPool()) {}

WaitCenter::~WaitCenter()
{
    QHash<Key, std::shared_ptr<IWait>> waits;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        waits.swap(m_waits);
    }
    waits.clear();
}

bool WaitCenter::registerWait(const void* owner, WaitHandle handle, Callback callback)
{
    std::unique_ptr<IWait> created = m_pool->createWait(
        handle,
        [handle, callback = std::move(callback)](WaitResult result) { callback(handle, result); });
    if (!created)
        return false;
    const Key key(reinterpret_cast<quintptr>(owner), handle);
    std::shared_ptr<IWait> wait(std::move(created));
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_waits.contains(key))
            return false;  // `wait` is discarded after the mutex is released
        m_waits.insert(key, wait);
    }
    wait->start();
    return true;
}

void WaitCenter::unregisterWait(const void* owner, WaitHandle handle)
{
    std::shared_ptr<IWait> wait;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_waits.find(Key(reinterpret_cast<quintptr>(owner), handle));
        if (it == m_waits.end())
            return;
        wait = std::move(it.value());
        m_waits.erase(it);
    }
    // The last reference: destroying the wait blocks until a callback running on
    // another thread has returned, so it must happen outside the mutex.
    wait.reset();
}

bool WaitCenter::empty() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_waits.isEmpty();
}

std::shared_ptr<IWaitCenter> waitCenter()
{
    // The pool is created first so that it is destroyed after the center at exit.
    static IWaitThreadPool* const pool = waitThreadPool();
    static const std::shared_ptr<IWaitCenter> center = std::make_shared<WaitCenter>(pool);
    return center;
}

}  // namespace kconcurrent
