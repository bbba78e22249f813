// Downloads the difference against the stored version; a diff resolving task follows.
#pragma once

#include "update/kconfigdownloadtask.h"

class KDiffConfigUpdateTask : public KConfigDownloadTask
{
    Q_OBJECT
public:
    KDiffConfigUpdateTask(const QSharedPointer<KRequestContext>& context,
                          const QSharedPointer<INetworkManager>& networkManager);
    ~KDiffConfigUpdateTask() override;

    QSharedPointer<KPellixTask> nextTask() override;

protected:
    void selectUrl() override;
};
