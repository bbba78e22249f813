#include "ipc/kcrossprocessnotifykicimpl.h"

#include "ipc/broadcastnotifier.h"
#include "ipc/notifierregistry.h"

KCrossProcessNotifyKicImpl::KCrossProcessNotifyKicImpl(const QString& name, QObject* parent)
    : KCrossProcessNotify(name, parent)
{
}

KCrossProcessNotifyKicImpl::~KCrossProcessNotifyKicImpl()
{
    if (m_registry)
        m_registry->stop();
    m_registry.reset();
}

void KCrossProcessNotifyKicImpl::start()
{
    if (m_registry)
        m_registry->stop();
    m_registry = std::make_unique<KIC::NotifierRegistry>();

    auto notifier = std::make_shared<KIC::BroadcastNotifier>(
        m_name.toStdWString(),
        [this] {
            emit notify();
            return true;
        },
        KIC::Notifier::ErrorCallback());
    if (notifier->isValid())
        m_registry->add(notifier);
}

bool KCrossProcessNotifyKicImpl::isWatching() const
{
    return m_registry && m_registry->count() > 0;
}
