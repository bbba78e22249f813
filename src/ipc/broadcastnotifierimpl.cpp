#include "ipc/broadcastnotifierimpl.h"

#include "platform/kfilechangewatch.h"

namespace KIC {

BroadcastNotifierImpl::BroadcastNotifierImpl(const QString& filePath, Callback callback,
                                             ErrorCallback errorCallback)
    : NotifierImpl(NoEvent{}, std::move(callback), std::move(errorCallback)),
      m_watch(std::make_unique<KFileChangeWatch>())
{
    if (m_watch->open(filePath))
        m_event = m_watch->descriptor();
}

BroadcastNotifierImpl::~BroadcastNotifierImpl()
{
    // The watch owns the descriptor and closes it itself.
    m_event = -1;
}

bool BroadcastNotifierImpl::onSignalled()
{
    switch (m_watch->drain()) {
        case KFileChangeWatch::DrainResult::Failed:
            onError(1);
            return false;
        case KFileChangeWatch::DrainResult::Unchanged:
            return true;
        case KFileChangeWatch::DrainResult::Changed:
            break;
    }
    return runCallback();
}

int BroadcastNotifierImpl::key() const
{
    return m_watch->watchDescriptor();
}

std::uint32_t BroadcastNotifierImpl::filter() const
{
    return m_watch->mask();
}

}  // namespace KIC
