// A notifier's implementation: an auto-reset event (an eventfd; reading it resets it)
// and the callbacks run when it is signalled. BroadcastNotifierImpl derives from it.
#pragma once

#include <functional>

namespace KIC {

class NotifierImpl
{
public:
    // Returns true to keep watching, false to stop.
    using Callback = std::function<bool()>;
    using ErrorCallback = std::function<void(int code)>;

    // Creates the event, initially not signalled; invalid when that fails.
    NotifierImpl(Callback callback, ErrorCallback errorCallback);

    virtual bool isValid() const;
    // Closes the event.
    virtual ~NotifierImpl();
    // On a wait thread after the event was signalled: resets the event, then answers
    // the callback's result (false without one).
    virtual bool onSignalled();
    virtual void onError(int code);

    NotifierImpl(const NotifierImpl&) = delete;
    NotifierImpl& operator=(const NotifierImpl&) = delete;

    // The waitable descriptor; -1 when invalid.
    int handle() const { return m_event; }

protected:
    struct NoEvent
    {
    };
    // For derived classes that bring their own event descriptor.
    NotifierImpl(NoEvent, Callback callback, ErrorCallback errorCallback);
    bool runCallback();

    int m_event = -1;  // owned; closed by the destructor
    Callback m_callback;
    ErrorCallback m_errorCallback;
};

}  // namespace KIC
