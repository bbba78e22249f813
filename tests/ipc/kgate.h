// A one-shot gate for the threading tests: one thread waits (with a limit) until another
// opens it. Built on the standard library so that ThreadSanitizer sees the hand-over.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

class KGate
{
public:
    void open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_cv.notify_all();
    }
    bool wait(int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = false;
};
