// The subscription of one configuration module of a project: connects host receivers to
// its subscriptionUpdated signal and remembers the module data last seen through the
// host's KOrlix, so that only real changes are signalled.
#pragma once

#include <QEnableSharedFromThis>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QSharedPointer>

namespace applib {
class KOrlixData;
}

class KOrlixSubscription : public QObject, public QEnableSharedFromThis<KOrlixSubscription>
{
    Q_OBJECT
public:
    // The project id is kept whole so that KOrlix reads the right project's store; module
    // ids are 32-bit (the notifier refuses larger ones).
    KOrlixSubscription(qint64 projectId, qint32 mid);
    ~KOrlixSubscription() override;

    qint64 projectId() const { return m_projectId; }
    qint32 mid() const { return m_mid; }

    // Pool threads. `slot` is a SLOT() text ("1name(qint64,qint64)").
    void subscribe(const QPointer<QObject>& receiver, const QString& slot);
    void unsubscribe(const QPointer<QObject>& receiver, const QString& slot);
    void notify(qint64 projectId, qint64 mid);
    // Fetches the module's data and answers whether it differs from the data last seen.
    bool refreshData();

signals:
    void subscriptionUpdated(qint64 projectId, qint64 mid);

private:
    bool refreshDataLocked();

    const qint64 m_projectId;
    const qint32 m_mid;
    QSharedPointer<applib::KOrlixData> m_data;
    QMutex m_dataMutex;
};
