/*
 * Changes only the follow-up of a successful probe; unlike the plain ids task, the conditional one
 * receives no reason argument.
 */
#include "update/kprobewithcondictionalidsupdatetask.h"

#include "update/kcondictionalidsupdatetask.h"

KProbeWithCondictionalIdsUpdateTask::~KProbeWithCondictionalIdsUpdateTask() = default;

QSharedPointer<KPellixTask> KProbeWithCondictionalIdsUpdateTask::createIdsTask()
{
    return QSharedPointer<KCondictionalIdsUpdateTask>::create(m_context, m_networkManager);
}
