// KSyncRecorder: keeps the sync record of each project of a host home (read by
// KSyncStatus) from the events of the request workflows this process runs. The task
// events of a workflow carry their step's error; the workflow's own event closes the
// attempt: it succeeded when it stored configuration or ids, or when no step reported an
// error (no update needed), and failed otherwise, with the cause of the last failing
// step. A workflow ended by shut-down is no attempt.
//
// The record is one small JSON file per project, replaced atomically:
// <home>/sync/<project>.json = {"lastAttempt": {"timeMs", "ok", "requestType",
// "errorKind", "errorMessage", "errorStep"}, "lastSuccessMs", "failedAttempts"}. Only the
// process that holds a project's request lock runs its workflows, so one writer at a time.
// Thread-safe: events arrive from the pool and the main thread.
#pragma once

#include <QHash>
#include <QMap>
#include <QString>
#include <mutex>

namespace khost {

class KSyncRecorder
{
public:
    // The home whose records are kept; empty: nothing is recorded.
    void setHome(const QString& home);
    void onEvent(const QString& name, const QMap<QString, QString>& fields);

    // The record file of a project in a home.
    static QString recordPath(const QString& home, qint64 projectId);
    static QString recordDir(const QString& home);

private:
    struct Pending
    {
        QString errorKind;
        QString errorMessage;
        QString errorStep;
        bool stored = false;
    };
    void close(const QString& projectId, const QString& requestType, const Pending& pending);

    std::mutex m_mutex;
    QString m_home;
    QHash<QString, Pending> m_pending;  // by workflow id
};

}  // namespace khost
