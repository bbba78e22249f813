// Linux wait thread pool: one epoll instance served by a few wait threads. Each wait is
// a one-shot epoll registration on its own duplicate of the handle (so several waits may
// watch one handle); after a callback the wait is re-armed while it stays armed.
#pragma once

#include "platform/iwaitthreadpool.h"

#include <memory>

namespace kconcurrent {

class LinuxWaitThreadPool : public IWaitThreadPool
{
public:
    // threadCount <= 0 picks a small default.
    explicit LinuxWaitThreadPool(int threadCount = 0);
    // Joins the wait threads. Every wait created by the pool must be destroyed before.
    ~LinuxWaitThreadPool() override;

    LinuxWaitThreadPool(const LinuxWaitThreadPool&) = delete;
    LinuxWaitThreadPool& operator=(const LinuxWaitThreadPool&) = delete;

    // False when the epoll instance or a wait thread could not be created.
    bool isValid() const;

    // Null when the handle cannot be waited on (closed, not pollable) or the pool is
    // invalid.
    std::unique_ptr<IWait> createWait(WaitHandle handle, Callback callback) override;

    struct Private;

private:
    std::shared_ptr<Private> d;
};

}  // namespace kconcurrent
