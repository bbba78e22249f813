// The step between a config download and the local data update: resolves (full) or
// merges (diff) the downloaded document held in the request context, leaves the result
// and its outcome there and chooses the next task. Runs synchronously on the pool thread.
#pragma once

#include "workflow/kpellixtask.h"

#include <QSharedPointer>
#include <QString>

class INetworkManager;
struct KRequestContext;

class KConfigResolvingTask : public KPellixTask
{
    Q_OBJECT
public:
    KConfigResolvingTask(const QSharedPointer<KRequestContext>& context,
                         const QSharedPointer<INetworkManager>& networkManager);
    ~KConfigResolvingTask() override;

    void report() override;

    int updateKind() const { return m_updateKind; }
    QString documentUrl() const { return m_documentUrl; }

protected:
    QSharedPointer<KRequestContext> m_context;
    QSharedPointer<INetworkManager> m_networkManager;
    int m_updateKind;
    QString m_documentUrl;
};
