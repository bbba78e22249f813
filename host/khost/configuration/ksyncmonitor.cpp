#include "ksyncmonitor.h"

#include "kdatachangenotifier.h"

#include <khost/hostruntime.h>
#include <khost/khostfiles.h>
#include <khost/services/ksyncrecorder.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileSystemWatcher>
#include <QHash>
#include <QTimer>

namespace khost {

struct KSyncMonitor::Private
{
    QHash<qint64, KSyncStatus> reported;
    int listener = 0;
    QFileSystemWatcher* records = nullptr;
    QTimer* staleTimer = nullptr;
};

namespace {

bool differs(const KSyncStatus& a, const KSyncStatus& b)
{
    return a.state != b.state || a.storedVersion != b.storedVersion ||
           a.lastAttemptMs != b.lastAttemptMs || a.lastAttemptOk != b.lastAttemptOk;
}

}  // namespace

KSyncMonitor::KSyncMonitor(QObject* parent) : QObject(parent), d(new Private)
{
    qRegisterMetaType<khost::KSyncStatus>();
    // Called on a store or pool thread with the notifier's lock held: only a post here.
    d->listener = KDataChangeNotifier::addListener([this](qint64 projectId) {
        QMetaObject::invokeMethod(
            this, [this, projectId]() { recheck(projectId); }, Qt::QueuedConnection);
    });
    const QString home = HostRuntime::currentHome();
    if (!home.isEmpty()) {
        // Watched before any record exists: the folder is made as the recorder makes it.
        const QString dir = KSyncRecorder::recordDir(home);
        files::ensurePrivateDir(dir, true);
        d->records = new QFileSystemWatcher(QStringList{dir}, this);
        connect(d->records, &QFileSystemWatcher::directoryChanged, this, [this]() { recheck(); });
    }
    d->staleTimer = new QTimer(this);
    d->staleTimer->setSingleShot(true);
    connect(d->staleTimer, &QTimer::timeout, this, [this]() { recheck(); });
}

KSyncMonitor::~KSyncMonitor()
{
    KDataChangeNotifier::removeListener(d->listener);
}

KSyncStatus KSyncMonitor::status(qint64 projectId)
{
    const KSyncStatus now = KSyncStatus::read(projectId);
    if (!d->reported.contains(projectId)) {
        d->reported.insert(projectId, now);
        armStaleTimer();
    }
    return now;
}

void KSyncMonitor::watch(qint64 projectId)
{
    status(projectId);
}

void KSyncMonitor::recheck()
{
    const QList<qint64> projects = d->reported.keys();
    for (qint64 projectId : projects)
        recheck(projectId);
}

void KSyncMonitor::recheck(qint64 projectId)
{
    const auto it = d->reported.find(projectId);
    if (it == d->reported.end())
        return;
    const KSyncStatus now = KSyncStatus::read(projectId);
    if (!differs(*it, now))
        return;
    *it = now;
    armStaleTimer();
    emit syncStateChanged(projectId, now);
}

// The next moment a watched project's data becomes stale.
void KSyncMonitor::armStaleTimer()
{
    const qint64 current = QDateTime::currentMSecsSinceEpoch();
    qint64 next = 0;
    for (const KSyncStatus& s : qAsConst(d->reported)) {
        if (s.stale || s.storedVersion <= 0 || s.lastSuccessMs <= 0)
            continue;
        const qint64 at = s.lastSuccessMs + s.staleAfterMs + 1;
        if (next == 0 || at < next)
            next = at;
    }
    if (next == 0) {
        d->staleTimer->stop();
        return;
    }
    // A timer takes 32-bit milliseconds; a far moment is looked at again on the way.
    d->staleTimer->start(static_cast<int>(qBound<qint64>(0, next - current, 24ll * 3600 * 1000)));
}

bool KSyncMonitor::waitForFirstVersion(qint64 projectId, int timeoutMs)
{
    watch(projectId);
    const auto stored = [projectId]() { return KSyncStatus::read(projectId).storedVersion > 0; };
    if (stored())
        return true;
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    // The change signals of this monitor, and a short poll for a store written by a
    // process that announces nothing to this one.
    connect(this, &KSyncMonitor::syncStateChanged, &loop,
            [&loop, &stored](qint64, const KSyncStatus&) {
                if (stored())
                    loop.quit();
            });
    QTimer poll;
    connect(&poll, &QTimer::timeout, &loop, [&loop, &stored]() {
        if (stored())
            loop.quit();
    });
    poll.start(100);
    deadline.start(qMax(0, timeoutMs));
    loop.exec();
    return stored();
}

}  // namespace khost
