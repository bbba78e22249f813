// The cross-process channel over a broadcast notifier: watches the settings file named
// by the key and emits notify() on each save by any process, this one included.
#pragma once

#include "ipc/kcrossprocessnotify.h"

#include <memory>

namespace KIC {
class NotifierRegistry;
}

class KCrossProcessNotifyKicImpl : public KCrossProcessNotify
{
    Q_OBJECT
public:
    KCrossProcessNotifyKicImpl(const QString& name, QObject* parent = nullptr);
    // Stops the registry first, waiting for a notify() being delivered, so no callback
    // reaches a destroyed object.
    ~KCrossProcessNotifyKicImpl() override;

    // Main thread. When the watch cannot be set up the channel stays silent.
    void start() override;

    // True after a start() whose watch is registered.
    bool isWatching() const;

private:
    std::unique_ptr<KIC::NotifierRegistry> m_registry;
};
