// Loads the host's network module "netmod" and creates one network manager from its
// factory. Main thread; the module stays loaded until the process ends.
#pragma once

#include <QSharedPointer>

class INetworkManager;

// A new manager, or null (without a log line) when the module is missing, cannot be
// loaded or has no factory. Owned by the caller, who frees it with release().
INetworkManager* loadNetworkManager();

// loadNetworkManager() held by a shared pointer whose deleter calls release(); null
// when there is no manager.
QSharedPointer<INetworkManager> createSharedNetworkManager();
