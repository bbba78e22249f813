#include "kpellixsemaphoare.h"

#include "base/klog.h"
#include "ipc/ksystemsemaphoreunix.h"

KPellixSemaphoare::KPellixSemaphoare(const QByteArray& key)
    : m_name(QString::fromLatin1(key)), m_impl(std::make_unique<KSystemSemaphoreUnix>(key, 1, 1))
{
}

KPellixSemaphoare::~KPellixSemaphoare() = default;

bool KPellixSemaphoare::tryLock()
{
    if (!m_impl) {
        return false;
    }
    if (m_impl->tryAcquire(0)) {
        KLOG_INFO("KPellixSemaphoare::tryLock", QStringLiteral("%1 locked").arg(m_name));
        return true;
    }
    // A lock that could not be taken for want of its file is named for what it is: no
    // other process is doing this project's work.
    const QString error = m_impl->errorString();
    if (!error.isEmpty()) {
        KLOG_WARN("KPellixSemaphoare::tryLock",
                  QStringLiteral("%1 lock failed: %2").arg(m_name, error));
        return false;
    }
    KLOG_INFO("KPellixSemaphoare::tryLock", QStringLiteral("%1 lock failed").arg(m_name));
    return false;
}

void KPellixSemaphoare::unlock()
{
    if (!m_impl) {
        return;
    }
    // The line tells that this object let its lock go. A workflow unlocks on completion
    // and again when it is destroyed, and one refused the lock unlocks as well: those
    // release nothing and say nothing.
    const bool held = m_impl->isLocked();
    if (m_impl->release(1) && held) {
        KLOG_INFO("KPellixSemaphoare::unlock", QStringLiteral("%1 unlocked").arg(m_name));
    }
}

bool KPellixSemaphoare::isLocked() const
{
    return m_impl && m_impl->isLocked();
}

QString KPellixSemaphoare::name() const
{
    return m_name;
}
