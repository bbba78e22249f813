// Binds up to 63 notifiers to the process-wide wait center: each notifier's callback
// runs on a wait thread whenever its event is signalled, until it asks to stop, its
// re-arm fails or the registry is stopped. Thread-safe.
#pragma once

#include <QList>

#include <atomic>
#include <memory>
#include <mutex>

namespace kconcurrent {
class IWaitCenter;
}

namespace KIC {

class Notifier;

class NotifierRegistry
{
public:
    enum State
    {
        Running = 0,
        Stopped = 2
    };
    enum AddResult
    {
        Accepted = 0,
        RegistryStopped = 2,
        RegistryFull = 3
    };
    enum ErrorCode
    {
        RearmFailed = 1,
        StoppedWhileRegistered = 2,
        WaitRefused = 5
    };
    static constexpr int MaxNotifiers = 63;

    // `center` null means the process-wide wait center.
    explicit NotifierRegistry(std::shared_ptr<kconcurrent::IWaitCenter> center = nullptr);
    // Stops the registry (waits for running callbacks of its notifiers).
    ~NotifierRegistry();

    NotifierRegistry(const NotifierRegistry&) = delete;
    NotifierRegistry& operator=(const NotifierRegistry&) = delete;

    // AddResult; Accepted also when the wait center refused the wait: the notifier was
    // then removed again and got error 5.
    int add(const std::shared_ptr<Notifier>& notifier);
    // Ends every registration: waits for running callbacks (except the caller's own),
    // then reports error 2 to each notifier. Later adds answer 2.
    void stop();

    int count() const;

private:
    void onWaitSignalled(const std::shared_ptr<Notifier>& notifier, int handle, int result);
    bool removeFromList(const std::shared_ptr<Notifier>& notifier);

    std::atomic<int> m_state{Running};
    mutable std::mutex m_mutex;
    QList<std::shared_ptr<Notifier>> m_notifiers;
    const std::shared_ptr<kconcurrent::IWaitCenter> m_center;
};

}  // namespace KIC
