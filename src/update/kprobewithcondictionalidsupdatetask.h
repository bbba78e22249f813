// The probe of start-up, scheduled and push-driven workflows: followed by the conditional
// ids task, which decides on its own whether the ids must be requested.
#pragma once

#include "update/kprobetask.h"

class KProbeWithCondictionalIdsUpdateTask : public KProbeTask
{
    Q_OBJECT
public:
    using KProbeTask::KProbeTask;
    ~KProbeWithCondictionalIdsUpdateTask() override;

protected:
    QSharedPointer<KPellixTask> createIdsTask() override;
};
