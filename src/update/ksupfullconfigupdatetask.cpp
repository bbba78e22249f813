/*
 * Reuses the URL choice and follow-up of the full download; only the type and kind set by the base
 * constructor are overwritten.
 */
#include "update/ksupfullconfigupdatetask.h"

#include "protocol/krequests.h"

KSupFullConfigUpdateTask::KSupFullConfigUpdateTask(
    const QSharedPointer<KRequestContext>& context,
    const QSharedPointer<INetworkManager>& networkManager)
    : KFullConfigUpdateTask(context, networkManager)
{
    setType(SupFullConfigUpdate);
    m_kind = ConfigUpdateKind::SupFull;
}

KSupFullConfigUpdateTask::~KSupFullConfigUpdateTask() = default;
