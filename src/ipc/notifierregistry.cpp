/*
 * Keeps a list of notifiers and a wait in the center for each. add() lists a notifier, then
 * registers its wait; a signal reaches onWaitSignalled(), which runs the callback and drops both
 * when it answers false. stop() marks the state, empties the list and ends the waits.
 */
#include "ipc/notifierregistry.h"

#include "ipc/iwaitcenter.h"
#include "ipc/notifier.h"

namespace KIC {

NotifierRegistry::NotifierRegistry(std::shared_ptr<kconcurrent::IWaitCenter> center)
    : m_center(center ? std::move(center) : kconcurrent::waitCenter())
{
}

NotifierRegistry::~NotifierRegistry()
{
    // Wait callbacks hold a plain pointer to the registry; none may outlive it.
    stop();
}

int NotifierRegistry::add(const std::shared_ptr<Notifier>& notifier)
{
    if (m_state.load() == Stopped)
        return RegistryStopped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_notifiers.size() >= MaxNotifiers)
            return RegistryFull;
        // Listed before the wait exists, because a signal may run the callback at once and its
        // removal must find the entry.
        m_notifiers.append(notifier);
    }
    const bool registered = m_center->registerWait(
        notifier.get(), notifier->handle(),
        [this, notifier](int handle, int result) { onWaitSignalled(notifier, handle, result); });
    if (!registered) {
        removeFromList(notifier);
        notifier->onError(WaitRefused);
        return Accepted;
    }
    // A stop() that ran between the state check and the registration may have missed
    // this wait; it must not stay registered with a registry that is going away.
    if (m_state.load() == Stopped) {
        m_center->unregisterWait(notifier.get(), notifier->handle());
        // False when stop() already took the entry; stop() then reports the error itself.
        if (removeFromList(notifier))
            notifier->onError(StoppedWhileRegistered);
    }
    return Accepted;
}

void NotifierRegistry::onWaitSignalled(const std::shared_ptr<Notifier>& notifier, int handle,
                                       int result)
{
    if (result != 0 || handle != notifier->handle())
        return;
    if (notifier->onSignalled())
        return;
    removeFromList(notifier);
    m_center->unregisterWait(notifier.get(), notifier->handle());
}

bool NotifierRegistry::removeFromList(const std::shared_ptr<Notifier>& notifier)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_notifiers.removeOne(notifier);
}

void NotifierRegistry::stop()
{
    // Set before the list is emptied: an add() that appends after the swap then sees Stopped in
    // its second check and withdraws its own wait.
    m_state.store(Stopped);
    QList<std::shared_ptr<Notifier>> notifiers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Swapped out because unregisterWait() may block on a callback that itself needs the mutex
        // in removeFromList().
        notifiers.swap(m_notifiers);
    }
    for (const std::shared_ptr<Notifier>& notifier : qAsConst(notifiers)) {
        m_center->unregisterWait(notifier.get(), notifier->handle());
        notifier->onError(StoppedWhileRegistered);
    }
}

int NotifierRegistry::count() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_notifiers.size();
}

}  // namespace KIC
