// The reply handlers of one network manager, each bound to its receiver QObject.
//
// Calls of the handlers and the removal of a destroyed receiver exclude each other: the
// receiver's QObject::destroyed signal (direct connection, so it runs on the destroying
// thread) takes the same lock as a call. Once destroyed() has returned, the receiver's
// handler is never called again, and a destruction that starts during a call waits until
// the call is over.
//
// Rule for receivers: destroyed() is emitted from ~QObject, after the destructors of the
// derived classes have run. A receiver that can be destroyed on another thread while its
// handler runs must keep itself alive inside the handler (the library's updaters lock a
// weak self reference there), so that its derived part cannot go away mid-call. The lock
// is recursive so that a receiver may be destroyed from inside its own handler call.
#pragma once

#include <QMetaObject>
#include <QtGlobal>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "protocol/inetworkmanager.h"

class KReplyHandlers : public std::enable_shared_from_this<KReplyHandlers>
{
public:
    KReplyHandlers() = default;
    ~KReplyHandlers();
    KReplyHandlers(const KReplyHandlers&) = delete;
    KReplyHandlers& operator=(const KReplyHandlers&) = delete;

    // Binds `handler` to `receiver`, replacing the receiver's earlier handler. A null
    // receiver gives a handler that stays until clear(). Any thread.
    void set(QObject* receiver, NetworkReplyHandler handler);
    // Calls every live handler with the reply (the I/O thread).
    void dispatch(INetworkReply* reply);
    // Drops every handler and the destroyed() connections; no call starts afterwards.
    void clear();

private:
    struct Entry
    {
        QObject* receiver = nullptr;
        NetworkReplyHandler handler;
        QMetaObject::Connection destroyedConnection;
        bool alive = true;
    };

    void removeReceiver(QObject* receiver);

    std::recursive_mutex m_mutex;
    std::vector<std::shared_ptr<Entry>> m_entries;
    bool m_cleared = false;
};
