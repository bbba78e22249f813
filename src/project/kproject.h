// One remote-configuration project served in this process. Turns every trigger (start,
// its timer, a push message, a filter change) into a request workflow queued on its
// workflow manager, chooses the next request time when a workflow ends, publishes it to
// the other host processes and aligns its own timer with what they publish. Carries the
// project's module subscriptions. Main thread.
//
// Every "now" of the project (the next request time it publishes, the ids update time,
// the alignment with a published time) comes from its clock, the wall clock unless one
// is given; the timer itself runs on Qt's timers.
#pragma once

#include "workflow/krequestworkflowfactory.h"

#include <QObject>
#include <QPointer>
#include <QSharedPointer>
#include <functional>
#include <memory>

class KInterProcessNotify;
class QTimer;
class KRequestScheduler;
class KSubscriptionNotifier;
class KWorkflowManager;
struct RequestWorkflowError;
struct RequestWorkflowOutcome;

class KProject : public QObject, public std::enable_shared_from_this<KProject>
{
    Q_OBJECT
public:
    // Milliseconds since the epoch.
    using Clock = std::function<qint64()>;

    // An empty clock is the wall clock.
    explicit KProject(qint64 projectId, Clock clock = Clock());
    ~KProject() override;

    qint64 projectId() const { return m_projectId; }

    // Called by the manager.
    void start();
    void stop();
    void onProbeWithCondicatonalIdsUpdateNeeded();
    // A message announced `version`, newer than the stored one: message-driven requests
    // that end without it stored are tried again a few times (see settings'
    // pushRetryDelayMs), until it is stored, a regular request is started or a newer
    // message comes.
    void followAnnouncedVersion(qint64 version);
    bool isFollowingAnnouncedVersion() const { return m_announcedVersion > 0; }
    void onIdsUpdateNeeded();
    void onFilterChanged();
    void subscribe(qint64 mid, const QPointer<QObject>& receiver, const QString& slot);
    void unsubscribe(qint64 mid, const QPointer<QObject>& receiver, const QString& slot);

    // Called by the project's workflows.
    void handleRequestWorkflowOutcome(const RequestWorkflowOutcome& outcome);
    void handleRequestWorkflowError(const RequestWorkflowError& error);
    // Another process holds the request lock. Its notify record normally realigns the
    // timer; this keeps a fallback of one default interval for a holder that dies
    // before it publishes. A timer already running (e.g. aligned by the record) is left.
    void handleRequestLockRefused();

    void resetRequestInterval(qint64 interval);
    qint64 randomRequestInterval() const;
    void publishNextRequestTime(qint64 nextRequestTime);
    void notifySubscribers();

    KRequestScheduler* scheduler() const { return m_scheduler.data(); }
    KWorkflowManager* workflowManager() const { return m_workflowManager; }
    QSharedPointer<KSubscriptionNotifier> subscriptionNotifier() const { return m_subscriptions; }

private slots:
    void onRequestScheduled();
    void onRequestTimeUpdated(qlonglong nextRequestTime);
    void onConfigUpdated(qlonglong nextRequestTime);
    void onFollowUpDue();

private:
    qint64 now() const;
    void enqueue(WorkflowTrigger trigger);
    void followUpAnnouncedVersion(int requestType);
    void stopFollowingAnnouncedVersion();
    void postSubscriptionJob(qint64 mid, const QPointer<QObject>& receiver, const QString& slot,
                             bool subscribe);

    qint64 m_projectId;
    Clock m_clock;
    KWorkflowManager* m_workflowManager;
    QSharedPointer<KRequestScheduler> m_scheduler;
    QSharedPointer<KInterProcessNotify> m_notify;
    QSharedPointer<KSubscriptionNotifier> m_subscriptions;
    QTimer* m_followUpTimer;
    qint64 m_announcedVersion = 0;  // 0: nothing followed
    int m_followUpTries = 0;
};
