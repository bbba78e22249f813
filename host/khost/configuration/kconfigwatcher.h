// KConfigWatcher: calls a host component's functions when the configuration it reads
// changes, for a module (item id) or for an item key.
//
// Module subscriptions go through the library's own subscription (KPellixManager::
// subscribe with a slot text): the watcher subscribes one relay object per project and
// module and fans the signal out to every function subscribed to that module, so that
// ending one subscription never ends another's (the library's unsubscribe would end
// them all). A function is called only when the module's value or attrs differ from
// what the watcher saw last; the library's signal at subscription time, with the data
// unchanged, calls nothing. The modules are also looked at again whenever the host learns
// that the project's data changed (as keys are, below).
//
// Both read what applies to this client (KConfigReader): a filter change or a new ids
// answer that takes an item away or brings one reaches its subscribers as a change
// (for a key, old value to nullopt or back).
//
// Key subscriptions follow the key index: whenever the host learns that the project's
// stored data changed (this process wrote it, or the library reported another process's
// write), the key is looked up again and its item's value compared with the last one;
// the function gets the old and the new value (nullopt for "no item has this key") only
// when they differ. A key that a difference moves to another item is followed there.
//
// Every function runs in the thread of its context object and never after that object
// was destroyed (the subscription ends with it). The watcher itself lives in one thread
// (normally the main thread, where the manager lives) and all its methods are called
// there.
#pragma once

#include <hostapi/khostexport.h>

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class KPellixManager;

namespace khost {

/// \brief Calls a host component's functions when a module or an item key of the
/// configuration it reads changes.
///
/// \code
/// khost::KConfigWatcher watcher(manager);
/// watcher.subscribeKey(60, QStringLiteral("feature.theme"), this,
///                      [](const std::optional<QString>&, const std::optional<QString>& now) {
///                          qInfo() << "theme:" << now.value_or(QStringLiteral("(not set)"));
///                      });
/// \endcode
class KHOST_EXPORT KConfigWatcher : public QObject
{
    Q_OBJECT
public:
    using ModuleHandler = std::function<void(qint64 projectId, qint64 moduleId)>;
    using KeyHandler = std::function<void(const std::optional<QString>& oldValue,
                                          const std::optional<QString>& newValue)>;

    // `manager` (may be null: then only key subscriptions work) must outlive the watcher.
    explicit KConfigWatcher(KPellixManager* manager, QObject* parent = nullptr);
    ~KConfigWatcher() override;

    // Each answers the subscription's handle (> 0), or 0 when refused: no manager (module
    // subscriptions), a project or module id not greater than 0, an empty key, no
    // context object or an empty function.
    int subscribeModule(qint64 projectId, qint64 moduleId, const QObject* context,
                        ModuleHandler handler);
    int subscribeKey(qint64 projectId, const QString& key, const QObject* context,
                     KeyHandler handler);
    // Ends one subscription; an unknown or ended handle is ignored.
    void unsubscribe(int handle);

private:
    struct Private;
    void onModuleSignal(qint64 projectId, qint64 moduleId);
    void onProjectDataChanged(qint64 projectId);
    void releaseRelay(qint64 projectId, qint64 moduleId);

    std::unique_ptr<Private> d;
};

}  // namespace khost
