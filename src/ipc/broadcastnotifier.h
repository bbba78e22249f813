// A notifier signalled whenever any process saves the watched settings file (the
// cross-process broadcast channel of the notify records).
#pragma once

#include "ipc/notifier.h"

#include <string>

namespace KIC {

class BroadcastNotifierImpl;

class BroadcastNotifier : public Notifier
{
public:
    // `key`: the channel key, the path of the watched settings file. The watch is armed
    // here; isValid() tells whether that worked.
    BroadcastNotifier(const std::wstring& key, Callback callback, ErrorCallback errorCallback);
    ~BroadcastNotifier() override;
};

}  // namespace KIC
