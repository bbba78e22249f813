#include "kreplyhandlers.h"

#include <QObject>

KReplyHandlers::~KReplyHandlers()
{
    clear();
}

void KReplyHandlers::set(QObject* receiver, NetworkReplyHandler handler)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_cleared || !handler) {
        return;
    }
    for (const auto& entry : m_entries) {
        if (entry->alive && entry->receiver == receiver) {
            entry->handler = std::move(handler);
            return;
        }
    }
    auto entry = std::make_shared<Entry>();
    entry->receiver = receiver;
    entry->handler = std::move(handler);
    if (receiver) {
        // The connection holds only a weak reference: the registry may be gone (manager
        // released) when a long-lived receiver is destroyed.
        std::weak_ptr<KReplyHandlers> weakSelf = shared_from_this();
        entry->destroyedConnection = QObject::connect(
            receiver, &QObject::destroyed, receiver,
            [weakSelf, receiver]() {
                if (auto self = weakSelf.lock()) {
                    self->removeReceiver(receiver);
                }
            },
            Qt::DirectConnection);
    }
    m_entries.push_back(std::move(entry));
}

void KReplyHandlers::dispatch(INetworkReply* reply)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // A handler may add handlers or destroy its receiver: walk a copy and check each
    // entry just before its call.
    const auto entries = m_entries;
    for (const auto& entry : entries) {
        if (entry->alive && !m_cleared) {
            const NetworkReplyHandler handler = entry->handler;
            handler(reply);
        }
    }
}

void KReplyHandlers::clear()
{
    std::vector<std::shared_ptr<Entry>> entries;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        m_cleared = true;
        entries.swap(m_entries);
        for (const auto& entry : entries) {
            entry->alive = false;
        }
    }
    for (const auto& entry : entries) {
        if (entry->destroyedConnection) {
            QObject::disconnect(entry->destroyedConnection);
        }
    }
}

void KReplyHandlers::removeReceiver(QObject* receiver)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if ((*it)->receiver == receiver) {
            (*it)->alive = false;
            it = m_entries.erase(it);
        } else {
            ++it;
        }
    }
}
