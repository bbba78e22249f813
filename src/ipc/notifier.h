// Handle of a notifier: owns its implementation and forwards to it. The registry holds
// notifiers by shared pointer and waits on their handle.
#pragma once

#include "ipc/notifierimpl.h"

#include <memory>

namespace KIC {

class Notifier
{
public:
    using Callback = NotifierImpl::Callback;
    using ErrorCallback = NotifierImpl::ErrorCallback;

    // A notifier over a new auto-reset event (an eventfd: writing a non-zero count to
    // handle() signals it).
    Notifier(Callback callback, ErrorCallback errorCallback);
    virtual ~Notifier();

    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    bool isValid() const;
    int handle() const;
    // On a wait thread: see NotifierImpl.
    bool onSignalled();
    void onError(int code);

protected:
    explicit Notifier(std::unique_ptr<NotifierImpl> impl);
    NotifierImpl* impl() const { return m_impl.get(); }

private:
    std::unique_ptr<NotifierImpl> m_impl;
};

}  // namespace KIC
