// The module subscriptions of one project: one KOrlixSubscription per module id, looked
// up under a read lock and inserted or removed under the write lock.
#pragma once

#include <QMap>
#include <QPointer>
#include <QReadWriteLock>
#include <QSharedPointer>

class KOrlixSubscription;

class KSubscriptionNotifier
{
public:
    explicit KSubscriptionNotifier(qint64 projectId);
    ~KSubscriptionNotifier();

    qint64 projectId() const { return m_projectId; }

    // Pool threads. Module ids must be greater than 0 and fit 32 bits; anything else, a
    // gone receiver or an empty slot text is ignored.
    void subscribe(qint64 mid, const QPointer<QObject>& receiver, const QString& slot);
    void unsubscribe(qint64 mid, const QPointer<QObject>& receiver, const QString& slot);
    // Posts one job per subscription that signals its receivers if the module changed.
    void notifyAll();

    int subscriptionCount() const;

private:
    const qint64 m_projectId;
    mutable QReadWriteLock m_lock;
    QMap<qint32, QSharedPointer<KOrlixSubscription>> m_subscriptions;
};
