// The send and reply path the three updaters share, bound to one updater type: the
// reply handler that reaches the updater only through a weak reference, the send
// through the reply gate, and the hand-over of the copied reply to the pool. A plain
// template held as a member (moc takes no templates), so the signals stay in the
// updaters themselves.
//
// Updater must derive from QObject and QEnableSharedFromThis<Updater> and have a public
// handleReply(const KPellixNetworkReply&).
#pragma once

#include <QSharedPointer>
#include <QString>
#include <QWeakPointer>

#include <new>

#include "base/klog.h"
#include "base/kthreadpoolaccess.h"
#include "protocol/inetworkmanager.h"
#include "protocol/kresponses.h"
#include "update/kupdaterreplygate.h"

template <typename Updater>
class KUpdaterLink
{
public:
    // The slot the reply handler calls on the updater.
    using ReplySlot = void (Updater::*)(INetworkReply*);

    // Keeps the pointer only: the owner is still being built when this runs.
    KUpdaterLink(Updater* owner, ReplySlot slot) : m_owner(owner), m_slot(slot) {}

    KUpdaterLink(const KUpdaterLink&) = delete;
    KUpdaterLink& operator=(const KUpdaterLink&) = delete;

    // Pool thread of the task. Binds the manager's reply handler to the updater, lets
    // `configure` fill the request and sends it. False when the module answered no id:
    // the error pair is set and the caller reports the failure at once. A reply that
    // came during send() is posted like any other.
    template <typename Configure>
    bool send(INetworkManager& manager, INetworkRequest* request, Configure&& configure, int& kind,
              QString& message)
    {
        // Through a named strong reference: the handler holds only the weak one.
        const QSharedPointer<Updater> strongSelf = m_owner->sharedFromThis();
        const QWeakPointer<Updater> self = strongSelf;
        const ReplySlot slot = m_slot;
        manager.setReplyHandler(m_owner, [self, slot](INetworkReply* reply) {
            // Holding the updater for the call keeps it whole even if its owner lets go
            // of it on another thread meanwhile.
            if (const QSharedPointer<Updater> updater = self.toStrongRef()) {
                ((*updater).*slot)(reply);
            }
        });
        configure(request);
        KPellixNetworkReply early;
        switch (m_gate.send(manager, request, early, kind, message)) {
            case KUpdaterReplyGate::SendResult::Sent:
                break;
            case KUpdaterReplyGate::SendResult::AnsweredDuringSend:
                post(early);
                break;
            case KUpdaterReplyGate::SendResult::NoId:
                return false;
        }
        return true;
    }

    // Module thread: only the id check and the copy; the rest runs on the pool.
    void receive(const INetworkReply* reply)
    {
        KPellixNetworkReply copy;
        if (m_gate.takeReply(reply, copy)) {
            post(copy);
        }
    }

private:
    void post(const KPellixNetworkReply& copy)
    {
        // The job's reference keeps the updater alive until the reply is handled.
        const QSharedPointer<Updater> self = m_owner->sharedFromThis();
        if (self) {
            postToPool([self, copy] {
                try {
                    self->handleReply(copy);
                } catch (const std::bad_alloc&) {
                    // Reading a large answer ran out of memory. The updater is told of a
                    // failed transfer (libcurl's "out of memory" code), so that its task
                    // ends and the workflow with it instead of waiting for good.
                    KLOG_WARN("KUpdaterLink::post",
                              QStringLiteral("out of memory while reading an answer of the "
                                             "service"));
                    KPellixNetworkReply failed;
                    failed.networkError = kOutOfMemoryError;
                    self->handleReply(failed);
                }
            });
        }
    }

    // CURLE_OUT_OF_MEMORY: the network module's errors are libcurl's codes.
    static constexpr int kOutOfMemoryError = 27;

    Updater* const m_owner;
    const ReplySlot m_slot;
    KUpdaterReplyGate m_gate;
};
