// The full download that replaces a difference which did not fit the stored data.
#pragma once

#include "update/kfullconfigupdatetask.h"

class KSupFullConfigUpdateTask : public KFullConfigUpdateTask
{
    Q_OBJECT
public:
    KSupFullConfigUpdateTask(const QSharedPointer<KRequestContext>& context,
                             const QSharedPointer<INetworkManager>& networkManager);
    ~KSupFullConfigUpdateTask() override;
};
