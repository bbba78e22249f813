// The step between a config download and the local data update: resolves (full) or
// merges (diff) the downloaded document held in the request context, leaves the result
// and its outcome there and chooses the next task. Runs synchronously on the pool thread.
// run() is the same for both kinds; a kind supplies the resolve itself and the status a
// failed or missing document ends the task with.
#pragma once

#include "workflow/kpellixtask.h"

#include <QSharedPointer>
#include <QString>

class INetworkManager;
struct KRequestContext;
struct ResolveError;

class KConfigResolvingTask : public KPellixTask
{
    Q_OBJECT
public:
    KConfigResolvingTask(const QSharedPointer<KRequestContext>& context,
                         const QSharedPointer<INetworkManager>& networkManager);
    ~KConfigResolvingTask() override;

    void run() override;
    void report() override;

    int updateKind() const { return m_updateKind; }
    QString documentUrl() const { return m_documentUrl; }

protected:
    // Resolves the downloaded document of m_context (not empty when called) and, when the
    // returned error passed, leaves the result in the context.
    virtual ResolveError resolveDocument() = 0;
    // What the task ends with when there is no document or its resolve failed.
    virtual TaskExecStatus failureStatus() const = 0;

    QSharedPointer<KRequestContext> m_context;
    QSharedPointer<INetworkManager> m_networkManager;
    int m_updateKind;
    QString m_documentUrl;
};
