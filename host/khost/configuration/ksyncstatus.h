// KSyncStatus: how fresh a project's stored configuration is, for a host program and for
// a person (kpellix-host status). It joins what the store holds (the stored version) with
// the sync record of the host home: the outcome of the last attempt of this home's hosts
// to sync the project, with its cause when it failed, the time of the last success and
// the failed attempts since. The process that runs a project's request workflow keeps
// that record (<home>/sync/<project>.json) from the workflow's events, so every process
// of the home reads the same.
//
// A value type; read() from any thread of a process with an open host runtime.
#pragma once

#include <hostapi/khostexport.h>

#include <QMetaType>
#include <QString>

namespace khost {

/// \brief How fresh a project's stored configuration is: the stored version and the
/// outcome of the home's last sync attempt.
///
/// \code
/// const khost::KSyncStatus status = khost::KSyncStatus::read(60);
/// if (status.state == khost::KSyncStatus::State::Error)
///     qWarning() << "sync of project 60 fails:" << status.causeText();
/// \endcode
struct KHOST_EXPORT KSyncStatus
{
    enum class State
    {
        NeverSynced,  // no version of the project was ever stored
        Fresh,        // stored, the last attempt succeeded, newer than the stale age
        Stale,        // stored, the last attempt succeeded, but older than the stale age
        Error,        // stored, but the last attempt failed (see errorKind, errorMessage)
    };

    qint64 projectId = 0;
    State state = State::NeverSynced;
    qint64 storedVersion = 0;  // "config/ver" of the data store, 0 when none

    // The last attempt (a request workflow that ran to its end), 0 when none is known.
    qint64 lastAttemptMs = 0;
    bool lastAttemptOk = false;
    QString lastRequestType;  // StartupRequest, ScheduledRequest...
    // Why the last attempt failed: the error kind as the events name it (NetworkError,
    // HttpError, ConfigVerifyFailed...), its message ("7", "403", a resolve message) and
    // the event of the step that failed (kpellix_probe...).
    QString errorKind;
    QString errorMessage;
    QString errorStep;

    qint64 lastSuccessMs = 0;  // 0 when none is known
    int failedAttempts = 0;    // failed attempts since the last success
    qint64 staleAfterMs = 0;   // the age beyond which stored data is stale
    bool stale = false;        // the stored data is older than staleAfterMs

    // The cause of the last failure as a person reads it: "NetworkError 7: Couldn't
    // connect to server", "HTTP 403", "ConfigVerifyFailed: ..."; empty after a success.
    QString causeText() const;
    // "never synced", "fresh", "stale", "error".
    static QString stateText(State state);

    // The status of a project in the open host home, at `nowMs` (0: now).
    static KSyncStatus read(qint64 projectId, qint64 nowMs = 0);
};

}  // namespace khost

Q_DECLARE_METATYPE(khost::KSyncStatus)
