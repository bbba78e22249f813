// Resolves a downloaded full document; a failure is fatal to the workflow.
#pragma once

#include "resolve/kconfigresolvingtask.h"

class KFullConfigResolvingTask : public KConfigResolvingTask
{
    Q_OBJECT
public:
    KFullConfigResolvingTask(const QSharedPointer<KRequestContext>& context,
                             const QSharedPointer<INetworkManager>& networkManager);
    ~KFullConfigResolvingTask() override;

    QSharedPointer<KPellixTask> nextTask() override;

protected:
    ResolveError resolveDocument() override;
    TaskExecStatus failureStatus() const override;
};
