// Stores the ids the network answered as the project's ids cache, then leads on to the
// download the probe announced, or to the ids update when there is nothing to download.
#pragma once

#include "localdata/klocaldataupdatetask.h"

class INetworkManager;

class KLocalIdsCacheUpdateTask : public KLocalDataUpdateTask
{
    Q_OBJECT
public:
    KLocalIdsCacheUpdateTask(const QSharedPointer<KRequestContext>& context,
                             const QSharedPointer<INetworkManager>& networkManager);
    ~KLocalIdsCacheUpdateTask() override;

    void run() override;
    QSharedPointer<KPellixTask> nextTask() override;

private:
    QSharedPointer<INetworkManager> m_networkManager;
};
