// Downloads the full configuration document; a full resolving task follows.
#pragma once

#include "update/kconfigdownloadtask.h"

class KFullConfigUpdateTask : public KConfigDownloadTask
{
    Q_OBJECT
public:
    KFullConfigUpdateTask(const QSharedPointer<KRequestContext>& context,
                          const QSharedPointer<INetworkManager>& networkManager);
    ~KFullConfigUpdateTask() override;

    QSharedPointer<KPellixTask> nextTask() override;

protected:
    void selectUrl() override;
};
