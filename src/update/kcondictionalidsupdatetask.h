// The ids task after a conditional probe: asks only when the stored ids cannot be
// trusted (no local data, a new version, an expired entry) and answers from the local
// ids cache when it already holds the ids of the announced version.
#pragma once

#include "update/kidsupdatetask.h"

class KCondictionalIdsUpdateTask : public KIdsUpdateTask
{
    Q_OBJECT
public:
    KCondictionalIdsUpdateTask(const QSharedPointer<KRequestContext>& context,
                               const QSharedPointer<INetworkManager>& networkManager);
    ~KCondictionalIdsUpdateTask() override;

    void run() override;

private:
    // Whether the ids must be requested; when not, `status` is how the task ends.
    bool needRequestIds(TaskExecStatus& status);
    bool serveIdsFromCache();
};
