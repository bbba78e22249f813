// One wait of the Linux wait thread pool (see LinuxWaitThreadPool).
#pragma once

#include "platform/iwait.h"
#include "platform/linuxwaitthreadpool.h"

#include <QtGlobal>

#include <memory>

namespace kconcurrent {

class UserCallbackWrapper;

class LinuxWait : public IWait
{
public:
    LinuxWait(std::shared_ptr<LinuxWaitThreadPool::Private> pool,
              std::shared_ptr<UserCallbackWrapper> wrapper, quint64 id);
    // stop(), then removes the registration and closes the duplicate handle.
    ~LinuxWait() override;

    LinuxWait(const LinuxWait&) = delete;
    LinuxWait& operator=(const LinuxWait&) = delete;

    // Any thread.
    void start() override;
    // Any thread, also the callback's own: then it does not wait for itself.
    void stop() override;

private:
    std::shared_ptr<LinuxWaitThreadPool::Private> m_pool;
    std::shared_ptr<UserCallbackWrapper> m_wrapper;
    const quint64 m_id;
};

}  // namespace kconcurrent
