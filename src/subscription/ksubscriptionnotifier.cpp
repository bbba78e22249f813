/*
 * Maps module ids to shared subscriptions and spreads change checks over the thread pool.
 * Subscribing creates the module's entry on first use, unsubscribing takes it out of the map, and
 * notifyAll posts a refresh-and-signal job for each entry present at that moment. m_lock covers
 * only the map: connecting, disconnecting and signalling run after it is released.
 */
#include "subscription/ksubscriptionnotifier.h"

#include "base/kthreadpoolaccess.h"
#include "subscription/korlixsubscription.h"

#include <applib/korlix.h>

#include <QReadLocker>
#include <QWriteLocker>
#include <limits>

namespace {

// Module ids are 32-bit in the subscription map and signal; a larger id would share a
// key with another module and be signalled under the wrong id, so it is refused.
bool isValidModuleId(qint64 mid)
{
    // For example, 4,294,967,297 would be cut down to 1 and collide with module 1.
    return mid > 0 && mid <= std::numeric_limits<qint32>::max();
}

}  // namespace

KSubscriptionNotifier::KSubscriptionNotifier(qint64 projectId) : m_projectId(projectId) {}

KSubscriptionNotifier::~KSubscriptionNotifier() = default;

void KSubscriptionNotifier::subscribe(qint64 mid, const QPointer<QObject>& receiver,
                                      const QString& slot)
{
    if (!isValidModuleId(mid) || receiver.isNull() || slot.isEmpty()) {
        return;
    }
    const qint32 key = static_cast<qint32>(mid);
    QSharedPointer<KOrlixSubscription> subscription;
    {
        QReadLocker locker(&m_lock);
        subscription = m_subscriptions.value(key);
    }
    if (!subscription) {
        QWriteLocker locker(&m_lock);
        // Look again under the write lock: between the two locks another thread may have inserted
        // the same module, and replacing its entry would drop the receivers connected to it.
        subscription = m_subscriptions.value(key);
        if (!subscription) {
            subscription = QSharedPointer<KOrlixSubscription>::create(m_projectId, key);
            m_subscriptions.insert(key, subscription);
        }
    }
    subscription->subscribe(receiver, slot);
}

void KSubscriptionNotifier::unsubscribe(qint64 mid, const QPointer<QObject>& receiver,
                                        const QString& slot)
{
    if (!isValidModuleId(mid) || receiver.isNull()) {
        return;
    }
    QSharedPointer<KOrlixSubscription> subscription;
    {
        QWriteLocker locker(&m_lock);
        subscription = m_subscriptions.take(static_cast<qint32>(mid));
    }
    if (subscription) {
        subscription->unsubscribe(receiver, slot);
    }
}

void KSubscriptionNotifier::notifyAll()
{
    QList<QSharedPointer<KOrlixSubscription>> subscriptions;
    {
        QReadLocker locker(&m_lock);
        subscriptions = m_subscriptions.values();
    }
    for (const QSharedPointer<KOrlixSubscription>& subscription : subscriptions) {
        // The job holds only a weak reference, so queued work does not keep a removed subscription
        // alive; if it is gone when the job runs, nothing is signalled.
        QWeakPointer<KOrlixSubscription> weak = subscription;
        const qint64 projectId = subscription->projectId();
        const qint64 mid = subscription->mid();
        postToPool([weak, projectId, mid]() {
            QSharedPointer<KOrlixSubscription> alive = weak.toStrongRef();
            if (!alive || !applib::KOrlix::getInstance()) {
                return;
            }
            // A true result means the stored copy is already replaced, so skipping notify here
            // would lose the change.
            if (alive->refreshData()) {
                alive->notify(projectId, mid);
            }
        });
    }
}

int KSubscriptionNotifier::subscriptionCount() const
{
    QReadLocker locker(&m_lock);
    return m_subscriptions.size();
}
