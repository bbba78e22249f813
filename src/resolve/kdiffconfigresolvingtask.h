// Merges a downloaded diff document into the stored data. A diff that does not fit is
// tolerable: the workflow goes on with a supplementary full download.
#pragma once

#include "resolve/kconfigresolvingtask.h"

class KDiffConfigResolvingTask : public KConfigResolvingTask
{
    Q_OBJECT
public:
    KDiffConfigResolvingTask(const QSharedPointer<KRequestContext>& context,
                             const QSharedPointer<INetworkManager>& networkManager);
    ~KDiffConfigResolvingTask() override;

    QSharedPointer<KPellixTask> nextTask() override;

protected:
    ResolveError resolveDocument() override;
    TaskExecStatus failureStatus() const override;
};
