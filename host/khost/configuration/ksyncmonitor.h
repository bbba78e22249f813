// KSyncMonitor: the sync state of projects for a host program (see KSyncStatus), with a
// signal when a watched project's state changes and a wait for the first stored version.
//
// It looks at a project again whenever the host learns that the project's stored data
// changed, whenever a sync record of the home is replaced (by this or another process of
// the home), and when stored data reaches the stale age. syncStateChanged() carries the
// new status when the state, the last attempt or the stored version differ from what
// the monitor last reported for that project.
//
// Lives in one thread with an event loop (normally the main thread); its methods are
// called there. Needs an open host runtime.
#pragma once

#include <hostapi/khostexport.h>

#include "ksyncstatus.h"

#include <QObject>
#include <memory>

namespace khost {

/// \brief The sync state of projects, with a signal when it changes and a wait for the
/// first stored version.
///
/// \code
/// khost::KSyncMonitor monitor;
/// if (!monitor.waitForFirstVersion(60, 5000))
///     qWarning() << "no configuration yet:" << monitor.status(60).causeText();
/// QObject::connect(&monitor, &khost::KSyncMonitor::syncStateChanged,
///                  [](qint64 project, const khost::KSyncStatus& status) {
///                      qInfo() << project << khost::KSyncStatus::stateText(status.state);
///                  });
/// \endcode
class KHOST_EXPORT KSyncMonitor : public QObject
{
    Q_OBJECT
public:
    explicit KSyncMonitor(QObject* parent = nullptr);
    ~KSyncMonitor() override;

    // The project's status now; the project is watched from then on.
    KSyncStatus status(qint64 projectId);
    void watch(qint64 projectId);

    // Waits, running the thread's event loop, until a version of the project is stored
    // or `timeoutMs` passed. Answers whether a version is stored (true at once when one
    // already is).
    bool waitForFirstVersion(qint64 projectId, int timeoutMs);

signals:
    void syncStateChanged(qint64 projectId, const khost::KSyncStatus& status);

private:
    struct Private;
    void recheck();
    void recheck(qint64 projectId);
    void armStaleTimer();

    std::unique_ptr<Private> d;
};

}  // namespace khost
