/*
 * Passes its calls straight to the implementation object it owns and dereferences it each time, so
 * a derived class must hand the protected constructor a non-null one.
 */
#include "ipc/notifier.h"

namespace KIC {

Notifier::Notifier(Callback callback, ErrorCallback errorCallback)
    : Notifier(std::make_unique<NotifierImpl>(std::move(callback), std::move(errorCallback)))
{
}

Notifier::Notifier(std::unique_ptr<NotifierImpl> impl) : m_impl(std::move(impl)) {}

Notifier::~Notifier() = default;

bool Notifier::isValid() const
{
    return m_impl->isValid();
}

int Notifier::handle() const
{
    return m_impl->handle();
}

bool Notifier::onSignalled()
{
    return m_impl->onSignalled();
}

void Notifier::onError(int code)
{
    m_impl->onError(code);
}

}  // namespace KIC
