#include "ipc/broadcastnotifier.h"

#include "ipc/broadcastnotifierimpl.h"

#include <QString>

namespace KIC {

BroadcastNotifier::BroadcastNotifier(const std::wstring& key, Callback callback,
                                     ErrorCallback errorCallback)
    : Notifier(std::make_unique<BroadcastNotifierImpl>(
          QString::fromStdWString(key), std::move(callback), std::move(errorCallback)))
{
}

BroadcastNotifier::~BroadcastNotifier() = default;

}  // namespace KIC
