// Last step of a request workflow: turns what the workflow learned into one write of the
// project's local store, waits for the store's completion and finishes with its outcome.
// One subclass per update mode.
#pragma once

#include "workflow/kpellixtask.h"

#include <QSharedPointer>
#include <QVariantMap>

class KLocalDataWriter;
struct KRequestContext;

class KLocalDataUpdateTask : public KPellixTask
{
    Q_OBJECT
public:
    enum UpdateMode
    {
        OverwriteAll = 0,
        PartialUpdate = 1,
        OverwriteIdsOnly = 2,
        IdsCache = 3,
        Unknown = 4,
    };
    Q_ENUM(UpdateMode)

    enum Result
    {
        Success = 0,
        Failure = 1,
    };
    Q_ENUM(Result)

    // Main thread: the writer is created here so its completions arrive on this thread.
    KLocalDataUpdateTask(const QSharedPointer<KRequestContext>& context, UpdateMode mode);
    ~KLocalDataUpdateTask() override;

    void report() override;

    UpdateMode updateMode() const { return m_mode; }
    Result result() const { return m_result; }
    int errorCode() const { return m_errorCode; }

protected slots:
    void onDataWriteFinished(bool ok, int error);

protected:
    // Finishes Fatal when there is no context or no writer; answers whether to go on.
    bool checkPrerequisites();
    // A writer that refused the write sends no completion: the task ends here so that the
    // workflow ends and releases its request lock.
    void finishRefused(const char* tag);

    // Store entries shared by the modes that write the ids store.
    QVariantMap idsMap() const;
    qint64 versionRecordVersion() const;
    // The filter key of the request's filters ("" without a host filter manager).
    QString filterKey() const;

    UpdateMode m_mode;
    Result m_result = Failure;
    QSharedPointer<KRequestContext> m_context;
    QSharedPointer<KLocalDataWriter> m_writer;
    int m_errorCode = 0;
};

QString updateModeText(int mode);
QString localUpdateResultText(int result);
