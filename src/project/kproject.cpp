/*
 * Runs a project's request cycle: a trigger queues a workflow, the workflow reports back through
 * the outcome, error or lock-refused handler, the handler sets the timer, and the timer's expiry
 * queues the next workflow. A shorter loop runs beside it while an announced version is not stored
 * yet: its own timer queues further message probes up to a limit. Times published by other
 * processes set the same request timer but are not published again. Work on the notify record and
 * the subscriptions is posted to the pool with weak pointers, so a waiting job does not keep those
 * objects alive.
 */
#include "project/kproject.h"

#include "base/klog.h"
#include "base/kthreadpoolaccess.h"
#include "ipc/kinterprocessnotify.h"
#include "ipc/knotifydata.h"
#include "localdata/klocaldatareader.h"
#include "project/kintervalpolicy.h"
#include "project/krequestscheduler.h"
#include "project/kworkflowmanager.h"
#include "settings/ksettings.h"
#include "subscription/ksubscriptionnotifier.h"
#include "workflow/krequestworkflow.h"
#include "workflow/krequestworkflowoutcome.h"

#include <applib/applib.h>

#include <QDateTime>
#include <QRandomGenerator64>
#include <QRandomGenerator>
#include <QTimer>

#include <algorithm>

// Only connects the signals; the first workflow waits for start(), because weak_from_this() yields
// nothing until a shared_ptr owns the object.
KProject::KProject(qint64 projectId, Clock clock)
    : m_projectId(projectId),
      m_clock(clock ? std::move(clock) : Clock(&QDateTime::currentMSecsSinceEpoch)),
      m_workflowManager(new KWorkflowManager),
      m_scheduler(QSharedPointer<KRequestScheduler>::create()),
      m_notify(QSharedPointer<KInterProcessNotify>::create(projectId)),
      m_subscriptions(QSharedPointer<KSubscriptionNotifier>::create(projectId)),
      m_followUpTimer(new QTimer(this))
{
    // Each further try is armed by followUpAnnouncedVersion() after a request has ended, so the
    // timer must not repeat by itself.
    m_followUpTimer->setSingleShot(true);
    connect(m_followUpTimer, &QTimer::timeout, this, &KProject::onFollowUpDue);
    connect(m_notify.data(), &KInterProcessNotify::requestTimeUpdated, this,
            &KProject::onRequestTimeUpdated);
    connect(m_notify.data(), &KInterProcessNotify::configUpdated, this, &KProject::onConfigUpdated);
    connect(m_scheduler.data(), &KRequestScheduler::requestScheduled, this,
            &KProject::onRequestScheduled);
}

// A pool job that already took a strong reference keeps its object alive past the reset and may
// then destroy it on the pool's thread.
KProject::~KProject()
{
    m_subscriptions.reset();
    m_notify.reset();
    m_scheduler.reset();
    delete m_workflowManager;
}

qint64 KProject::now() const
{
    return m_clock();
}

void KProject::enqueue(WorkflowTrigger trigger)
{
    // The workflow gets a weak reference, so a queued one does not keep the project alive.
    m_workflowManager->addWorkflow(createRequestWorkflow(trigger, weak_from_this()));
}

void KProject::start()
{
    enqueue(WorkflowTrigger::Startup);
}

void KProject::stop()
{
    // The follow-up timer has to stop as well, or it would queue another probe after the queue was
    // cleared.
    stopFollowingAnnouncedVersion();
    m_workflowManager->clear();
}

void KProject::onProbeWithCondicatonalIdsUpdateNeeded()
{
    enqueue(WorkflowTrigger::MessageProbe);
}

// Only records the version and queues nothing. The follow-up timer is first armed when a
// message-driven request ends and the stored version is still lower. Zero and negative versions
// are ignored, since 0 stands for "nothing followed".
void KProject::followAnnouncedVersion(qint64 version)
{
    if (version <= 0) {
        return;
    }
    // A newer message starts the follow-up afresh.
    m_followUpTimer->stop();
    m_announcedVersion = version;
    m_followUpTries = 0;
}

void KProject::stopFollowingAnnouncedVersion()
{
    m_followUpTimer->stop();
    m_announcedVersion = 0;
    m_followUpTries = 0;
}

// A push reaches the hosts as soon as the service has the version, a cache or a static
// export in front of the probe may still answer the old one for its max-age: without a
// follow-up such a host would wait for its next regular request (up to an hour).
void KProject::followUpAnnouncedVersion(int requestType)
{
    if (m_announcedVersion <= 0) {
        return;
    }
    // Read afresh for a request of any type, so a start-up or regular request that stored the
    // version, or a later one, ends the follow-up too.
    const qint64 stored = KLocalDataReader(m_projectId).configVersion();
    if (stored >= m_announcedVersion) {
        stopFollowingAnnouncedVersion();
        return;
    }
    // Only the message's own requests are followed up; a regular request started after
    // the message supersedes the follow-up when it is started (onRequestScheduled).
    if (requestType != KRequestWorkflow::MessageDriven || m_followUpTimer->isActive()) {
        return;
    }
    // The counter holds the tries already armed: with a limit of 2, the first two misses arm the
    // timer and the third gives up.
    if (m_followUpTries >= pushRetryCount()) {
        KLOG_WARN_P("KProject::followUpAnnouncedVersion", m_projectId,
                    QStringLiteral("announced version %1 still not offered by the probe after "
                                   "%2 more tries (stored version %3): left to the next regular "
                                   "request")
                        .arg(m_announcedVersion)
                        .arg(m_followUpTries)
                        .arg(stored));
        stopFollowingAnnouncedVersion();
        return;
    }
    // The counter is passed before it is raised, so the first try waits about one base delay, the
    // second about two and later ones about four.
    const qint64 delay = kintervalpolicy::pushRetryDelay(pushRetryDelayMs(), m_followUpTries,
                                                         QRandomGenerator::global()->generate());
    ++m_followUpTries;
    KLOG_INFO_P("KProject::followUpAnnouncedVersion", m_projectId,
                QStringLiteral("announced version %1 not offered yet (stored version %2): probe "
                               "again in %3 ms")
                    .arg(m_announcedVersion)
                    .arg(stored)
                    .arg(delay));
    m_followUpTimer->start(static_cast<int>(delay));
}

void KProject::onFollowUpDue()
{
    // Queues the same trigger as a message's probe. A try that misses the version again comes back
    // through the outcome or error handler, which arms the next one.
    if (m_announcedVersion > 0) {
        enqueue(WorkflowTrigger::MessageProbe);
    }
}

void KProject::onIdsUpdateNeeded()
{
    enqueue(WorkflowTrigger::MessageIds);
}

void KProject::onFilterChanged()
{
    enqueue(WorkflowTrigger::FilterChange);
}

void KProject::onRequestScheduled()
{
    // The regular request takes over from the follow-up; a probe still pending on the timer would
    // only repeat its work.
    stopFollowingAnnouncedVersion();
    enqueue(WorkflowTrigger::Scheduled);
}

qint64 KProject::randomRequestInterval() const
{
    // Both limits are read once per process, on the first call, and then shared by all projects.
    static const qint64 minimum = minRequestIntervalMs();
    static const qint64 maximum = maxRequestIntervalMs();
    QRandomGenerator64 generator = QRandomGenerator64::securelySeeded();
    // The generator draws 64 bits, of which the 32-bit parameter keeps the low half.
    return kintervalpolicy::randomInterval(minimum, maximum, generator.generate());
}

void KProject::resetRequestInterval(qint64 interval)
{
    if (!m_scheduler) {
        return;
    }
    // A negative interval becomes the default here, which is how foreignInterval()'s -1 for a past
    // time takes effect. The result lies in the 32-bit range, so the cast to int below loses
    // nothing.
    const qint64 bounded = kintervalpolicy::boundedInterval(interval, requestIntervalMs());
    KLOG_INFO_P("KProject::resetRequestInterval", m_projectId,
                QStringLiteral("request interval: %1 ms").arg(bounded));
    m_scheduler->schedule(static_cast<int>(bounded));
}

void KProject::publishNextRequestTime(qint64 nextRequestTime)
{
    // The job captures a weak pointer and the time by value instead of `this`, because the project
    // may be gone when it runs.
    QWeakPointer<KInterProcessNotify> weak = m_notify;
    postToPool([weak, nextRequestTime]() {
        if (QSharedPointer<KInterProcessNotify> notify = weak.toStrongRef()) {
            notify->setNextRequestTime(nextRequestTime);
        }
    });
}

void KProject::notifySubscribers()
{
    QWeakPointer<KSubscriptionNotifier> weak = m_subscriptions;
    postToPool([weak]() {
        if (QSharedPointer<KSubscriptionNotifier> subscriptions = weak.toStrongRef()) {
            subscriptions->notifyAll();
        }
    });
}

// Sets this process's timer first, then publishes the matching time for the others. The workflow
// must have stored its data before it calls this, because the follow-up check at the end reads the
// stored version.
void KProject::handleRequestWorkflowOutcome(const RequestWorkflowOutcome& outcome)
{
    const qint64 interval = outcome.requestType == KRequestWorkflow::StartupRequest
                                ? randomRequestInterval()
                                : requestIntervalMs();
    resetRequestInterval(interval);
    const qint64 current = now();
    // Bounded exactly as in resetRequestInterval(), so the published time agrees with the timer:
    // at 1,000,000 with an interval of 60,000 it is 1,060,000.
    const qint64 next = current + kintervalpolicy::boundedInterval(interval, requestIntervalMs());
    // The outcome's ids time serves only as a flag that the ids were updated; the time published
    // is this project's own `current`. Without it, only the next request time goes out and the
    // subscribers are not notified.
    if (outcome.idsUpdateTime > 0) {
        QWeakPointer<KInterProcessNotify> weak = m_notify;
        // With a configuration version the whole record is set in one call; without one, only the
        // two times are written and no version is passed on.
        if (outcome.configVersion > 0) {
            KNotifyData data;
            data.nextRequestTime = next;
            data.configDataVersion = outcome.configVersion;
            data.idsUpdateTime = current;
            postToPool([weak, data]() {
                if (QSharedPointer<KInterProcessNotify> notify = weak.toStrongRef()) {
                    notify->setNotifyData(data);
                }
            });
        } else {
            postToPool([weak, next, current]() {
                if (QSharedPointer<KInterProcessNotify> notify = weak.toStrongRef()) {
                    notify->setNextRequestTimeAndIdsUpdateTime(next, current);
                }
            });
        }
        notifySubscribers();
    } else {
        publishNextRequestTime(next);
    }
    KLOG_INFO_P("KProject::handleRequestWorkflowOutcome", m_projectId,
                QStringLiteral("next request time: %1").arg(next));
    followUpAnnouncedVersion(outcome.requestType);
}

// A start-up failure draws a random interval whatever the retry delay. Otherwise a retry delay can
// only shorten the wait: with a default of 3,600,000 ms, a delay of 600,000 is used, while
// 7,200,000 leaves the default.
void KProject::handleRequestWorkflowError(const RequestWorkflowError& error)
{
    const qint64 defaultInterval = requestIntervalMs();
    qint64 interval = defaultInterval;
    if (error.requestType == KRequestWorkflow::StartupRequest) {
        interval = randomRequestInterval();
    } else if (error.retryDelay > 0 && error.retryDelay < defaultInterval) {
        interval = error.retryDelay;
    }
    resetRequestInterval(interval);
    const qint64 next = now() + kintervalpolicy::boundedInterval(interval, defaultInterval);
    // A failed request still publishes its next time, so the other processes align with the retry;
    // the subscribers are not notified.
    publishNextRequestTime(next);
    KLOG_INFO_P("KProject::handleRequestWorkflowError", m_projectId,
                QStringLiteral("next request time: %1").arg(next));
    // A service that asked for a pause is given it.
    if (error.retryDelay > 0) {
        stopFollowingAnnouncedVersion();
    } else {
        followUpAnnouncedVersion(error.requestType);
    }
}

void KProject::handleRequestLockRefused()
{
    // Restarting a running timer would push back a time that may already be aligned with the lock
    // holder's record.
    if (!m_scheduler || m_scheduler->isScheduled()) {
        return;
    }
    KLOG_INFO_P("KProject::handleRequestLockRefused", m_projectId,
                QStringLiteral("request lock held by another process"));
    // Sets only the local timer and publishes nothing, as this process made no request.
    resetRequestInterval(requestIntervalMs());
}

void KProject::onRequestTimeUpdated(qlonglong nextRequestTime)
{
    KLOG_INFO_P("KProject::onRequestTimeUpdated", m_projectId,
                QStringLiteral("request time updated"));
    // The time comes from the shared notify record, which any process (or a damaged
    // file) may have filled with an extreme value. No process of this project publishes
    // a time further ahead than its longest interval, the regular or the start-up one.
    static const qint64 maxAhead = std::max(requestIntervalMs(), maxRequestIntervalMs());
    const qint64 current = now();
    // The first comparison keeps a very early time out of the subtraction, which could wrap. This
    // branch only logs; foreignInterval() makes the same check and picks the interval.
    if (nextRequestTime > current && nextRequestTime - current > maxAhead) {
        KLOG_WARN_P("KProject::onRequestTimeUpdated", m_projectId,
                    QStringLiteral("next request time %1 is too far ahead, taking the regular "
                                   "interval")
                        .arg(nextRequestTime));
    }
    // With a regular interval of 3,600,000 ms, a time 5,000 ms ahead gives 5,000, a time equal to
    // `current` gives 0, and a past one gives -1, hence the default.
    resetRequestInterval(
        kintervalpolicy::foreignInterval(nextRequestTime, current, requestIntervalMs(), maxAhead));
}

// Another process stored a new configuration: the timer is aligned as for a plain time update,
// then this process's cached data is dropped and its subscribers are told.
void KProject::onConfigUpdated(qlonglong nextRequestTime)
{
    KLOG_INFO_P("KProject::onConfigUpdated", m_projectId, QStringLiteral("config updated"));
    onRequestTimeUpdated(nextRequestTime);
    QWeakPointer<KSubscriptionNotifier> weak = m_subscriptions;
    const qint64 projectId = m_projectId;
    postToPool([weak, projectId]() {
        // Cleared before the subscribers are notified, so that one reading the configuration in
        // response does not get the old cached data. It needs only the copied id and so runs even
        // when the notifier is gone.
        applib::clearKPellixDataCache(projectId);
        if (QSharedPointer<KSubscriptionNotifier> subscriptions = weak.toStrongRef()) {
            subscriptions->notifyAll();
        }
    });
}

void KProject::subscribe(qint64 mid, const QPointer<QObject>& receiver, const QString& slot)
{
    postSubscriptionJob(mid, receiver, slot, true);
}

void KProject::unsubscribe(qint64 mid, const QPointer<QObject>& receiver, const QString& slot)
{
    postSubscriptionJob(mid, receiver, slot, false);
}

// Shared path of subscribe() and unsubscribe(): the change takes effect when the posted job runs,
// not necessarily by the time the call returns.
void KProject::postSubscriptionJob(qint64 mid, const QPointer<QObject>& receiver,
                                   const QString& slot, bool subscribe)
{
    if (!m_subscriptions || receiver.isNull()) {
        return;
    }
    QWeakPointer<KSubscriptionNotifier> weak = m_subscriptions;
    postToPool([weak, mid, receiver, slot, subscribe]() {
        QSharedPointer<KSubscriptionNotifier> subscriptions = weak.toStrongRef();
        // The receiver is checked again because it may have been destroyed while the job was
        // waiting; the QPointer then reads null.
        if (!subscriptions || receiver.isNull()) {
            return;
        }
        if (subscribe) {
            subscriptions->subscribe(mid, receiver, slot);
        } else {
            subscriptions->unsubscribe(mid, receiver, slot);
        }
    });
}
