/*
 * Gathers what the steps of a workflow report in a Pending entry under its id, and turns that
 * entry into a record on disk when the workflow's closing event arrives. onEvent() holds the lock
 * through close(), so reading, updating and replacing a record is one step among this process's
 * threads. The closing event removes the entry, so step events have to come before it; a later one
 * would start a new entry.
 */
#include "ksyncrecorder.h"

#include <khost/khostfiles.h>

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace khost {

namespace {

// Replaces the file through a private temporary file and a rename, without fsync: the
// record is written at the end of every workflow, often on the main thread, and a sync
// to disk there would hold the host's timers up on a busy disk. A crash may lose the
// last record; the next attempt writes it again.
bool replaceFile(const QString& path, const QByteArray& data)
{
    // The temporary name sits beside the target, which keeps the rename within one directory;
    // mkostemp() fills in the X's in place.
    QByteArray name = QFile::encodeName(path) + ".XXXXXX";
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);  // created 0600
    if (fd < 0)
        return false;
    bool ok = files::writeAll(fd, data);
    // close() stands first so that the descriptor is released even after a failed write.
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(name.constData(), QFile::encodeName(path).constData()) == 0;
    if (!ok)
        ::unlink(name.constData());
    return ok;
}

bool isError(const QString& kind)
{
    // A field missing from the event reads as an empty string and so counts as no error.
    return !kind.isEmpty() && kind != QLatin1String("NoError");
}

}  // namespace

QString KSyncRecorder::recordDir(const QString& home)
{
    return home + QStringLiteral("/sync");
}

QString KSyncRecorder::recordPath(const QString& home, qint64 projectId)
{
    return recordDir(home) + QStringLiteral("/%1.json").arg(projectId);
}

void KSyncRecorder::setHome(const QString& home)
{
    std::lock_guard<std::mutex> locker(m_mutex);
    m_home = home;
    // Steps gathered under the previous home must not end up in a record of the new one.
    m_pending.clear();
}

void KSyncRecorder::onEvent(const QString& name, const QMap<QString, QString>& fields)
{
    const QString workflow = fields.value(QStringLiteral("workflow_id"));
    if (workflow.isEmpty())
        return;
    std::lock_guard<std::mutex> locker(m_mutex);
    if (m_home.isEmpty())
        return;
    if (name == QLatin1String("kpellix_requestworkflowevent")) {
        // Taken out before the cause is checked, so a terminated workflow leaves no entry behind.
        // A workflow without earlier step events yields a default Pending, which counts as a
        // success.
        const Pending pending = m_pending.take(workflow);
        if (fields.value(QStringLiteral("terminating_cause")) != QLatin1String("Terminating"))
            close(fields.value(QStringLiteral("project_id")),
                  fields.value(QStringLiteral("request_type")), pending);
        return;
    }
    Pending& pending = m_pending[workflow];
    if (name == QLatin1String("kpellix_localupdate")) {
        // The ids cache record alone stores nothing a reader reads.
        const QString method = fields.value(QStringLiteral("update_method"));
        if (fields.value(QStringLiteral("result")) == QLatin1String("Success")) {
            if (method != QLatin1String("IdsCache"))
                pending.stored = true;
        } else {
            pending.errorKind = QStringLiteral("LocalUpdateFailure");
            pending.errorMessage = QStringLiteral("%1 store error %2")
                                       .arg(method, fields.value(QStringLiteral("errorcode")));
            pending.errorStep = name;
        }
        return;
    }
    // A step without an error leaves an earlier step's error in place; a new error overwrites it.
    const QString kind = fields.value(QStringLiteral("error"));
    if (isError(kind)) {
        pending.errorKind = kind;
        pending.errorMessage = fields.value(QStringLiteral("error_detail"));
        pending.errorStep = name;
    }
}

// Called with the lock held.
void KSyncRecorder::close(const QString& projectId, const QString& requestType,
                          const Pending& pending)
{
    bool ok = false;
    const qint64 id = projectId.toLongLong(&ok);
    if (!ok || id <= 0)
        return;
    const QString path = recordPath(m_home, id);
    QJsonObject record;
    QFile file(path);
    // A file that is missing or does not parse gives an empty object, and the record starts
    // afresh.
    if (file.open(QIODevice::ReadOnly))
        record = QJsonDocument::fromJson(file.readAll()).object();
    // Stored data outweighs an error: if one step stored configuration and a later one failed, the
    // attempt is ok and its error fields are left out.
    const bool success = pending.stored || !isError(pending.errorKind);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QJsonObject attempt{{QStringLiteral("timeMs"), static_cast<double>(now)},
                        {QStringLiteral("ok"), success},
                        {QStringLiteral("requestType"), requestType}};
    if (!success) {
        attempt.insert(QStringLiteral("errorKind"), pending.errorKind);
        attempt.insert(QStringLiteral("errorMessage"), pending.errorMessage);
        attempt.insert(QStringLiteral("errorStep"), pending.errorStep);
    }
    // Replaces the whole previous attempt, so old error fields vanish, while a failure leaves
    // lastSuccessMs as it was read.
    record.insert(QStringLiteral("lastAttempt"), attempt);
    if (success) {
        record.insert(QStringLiteral("lastSuccessMs"), static_cast<double>(now));
        record.insert(QStringLiteral("failedAttempts"), 0);
    } else {
        // An absent count reads as 0: a first failure writes 1, a second 2, and a success sets it
        // back to 0.
        record.insert(QStringLiteral("failedAttempts"),
                      record.value(QStringLiteral("failedAttempts")).toInt() + 1);
    }
    // The temporary file is created in this directory, so it has to exist first.
    files::ensurePrivateDir(recordDir(m_home), true);
    replaceFile(path, QJsonDocument(record).toJson(QJsonDocument::Compact));
}

}  // namespace khost
