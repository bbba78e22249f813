/*
 * Keeps the shared context and network manager a concrete task is built with and hands out further
 * strong references to them; a null argument comes back as null.
 */
#include "kpellixrequesttask.h"

#include "protocol/inetworkmanager.h"
#include "workflow/krequestcontext.h"

KPellixRequestTask::KPellixRequestTask(const QSharedPointer<KRequestContext>& context,
                                       const QSharedPointer<INetworkManager>& networkManager)
    : m_context(context), m_networkManager(networkManager)
{
}

KPellixRequestTask::~KPellixRequestTask() = default;

QSharedPointer<KRequestContext> KPellixRequestTask::context() const
{
    return m_context;
}

QSharedPointer<INetworkManager> KPellixRequestTask::networkManager() const
{
    return m_networkManager;
}
