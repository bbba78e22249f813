#include "ipc/notifierimpl.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace KIC {

NotifierImpl::NotifierImpl(Callback callback, ErrorCallback errorCallback)
    : NotifierImpl(NoEvent{}, std::move(callback), std::move(errorCallback))
{
    m_event = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

NotifierImpl::NotifierImpl(NoEvent, Callback callback, ErrorCallback errorCallback)
    : m_callback(std::move(callback)), m_errorCallback(std::move(errorCallback))
{
}

NotifierImpl::~NotifierImpl()
{
    if (m_event >= 0)
        ::close(m_event);
}

bool NotifierImpl::isValid() const
{
    return m_event >= 0;
}

bool NotifierImpl::onSignalled()
{
    // Auto-reset: the next wait only ends on a new signal. Signals that arrived in the
    // meantime fold into this one.
    eventfd_t value = 0;
    (void)::eventfd_read(m_event, &value);
    return runCallback();
}

void NotifierImpl::onError(int code)
{
    if (m_errorCallback)
        m_errorCallback(code);
}

bool NotifierImpl::runCallback()
{
    return m_callback ? m_callback() : false;
}

}  // namespace KIC
