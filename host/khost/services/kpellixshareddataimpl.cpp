/*
 * Guards one project's shared data with a flag under a mutex: take() waits on m_freed until the
 * flag is clear and sets it, and endWrite() clears it and wakes one taker. The change kind and ids
 * share the mutex but do not depend on the flag.
 */
#include "kpellixshareddataimpl.h"

#include <applib/korlix.h>

#include <chrono>

namespace applib {

KPellixSharedDataImpl::KPellixSharedDataImpl(qint64 projectId) : m_projectId(projectId) {}

bool KPellixSharedDataImpl::isTaken()
{
    std::lock_guard<std::mutex> locker(m_mutex);
    return m_taken;
}

bool KPellixSharedDataImpl::take(int waitMs)
{
    std::unique_lock<std::mutex> locker(m_mutex);
    if (waitMs < 0) {
        m_freed.wait(locker, [this] { return !m_taken; });
    } else if (!m_freed.wait_for(locker, std::chrono::milliseconds(waitMs),
                                 [this] { return !m_taken; })) {
        return false;
    }
    m_taken = true;
    return true;
}

void KPellixSharedDataImpl::endWrite()
{
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        m_taken = false;
        m_freed.notify_one();
    }
    // Runs after m_mutex is released: clearCache() notifies of the data change, and a listener
    // calling back into this object would deadlock on a held mutex.
    if (KOrlix* orlix = KOrlix::getInstance())
        orlix->clearCache(m_projectId);
}

void KPellixSharedDataImpl::setChangeKind(int kind, const QStringList& ids)
{
    std::lock_guard<std::mutex> locker(m_mutex);
    m_kind = kind;
    m_ids = ids;
}

int KPellixSharedDataImpl::changeKind()
{
    std::lock_guard<std::mutex> locker(m_mutex);
    return m_kind;
}

QStringList KPellixSharedDataImpl::changedIds()
{
    std::lock_guard<std::mutex> locker(m_mutex);
    return m_ids;
}

}  // namespace applib
