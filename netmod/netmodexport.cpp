// The module's only exported symbol: the factory the library looks up with dlsym.
#include "kcurlnetworkmanager.h"

extern "C" __attribute__((visibility("default"))) bool createNetworkManager(
    const QString& reserved1, const QString& reserved2, const QString& reserved3,
    const QString& reserved4, INetworkManager** out)
{
    Q_UNUSED(reserved1)
    Q_UNUSED(reserved2)
    Q_UNUSED(reserved3)
    Q_UNUSED(reserved4)
    if (!out) {
        return false;
    }
    *out = KCurlNetworkManager::create();
    return *out != nullptr;
}
