// KDataChangeNotifier: tells the host's own readers that the stored configuration of a
// project may have changed. The host data cache (KOrlix) is dropped for a project exactly
// then: when this process has ended a write of the project, and when the library reports
// that another process stored new data. Listeners are told right after that drop.
//
// Listeners are called on the thread that dropped the cache (a store or pool thread),
// one after the other, with the notifier's lock held: removeListener() therefore returns
// only when no call of that listener is under way, so a listener may post to an object
// that removes it in its destructor. A listener must be short and must not add or
// remove listeners.
#pragma once

#include <hostapi/khostexport.h>

#include <QtGlobal>
#include <functional>

namespace khost {

/// \brief Tells the host's own readers that a project's stored configuration may have
/// changed; listeners run on a store or pool thread.
///
/// \code
/// const int handle = khost::KDataChangeNotifier::addListener([this](qint64 projectId) {
///     QMetaObject::invokeMethod(this, [this, projectId] { reload(projectId); });
/// });
/// // ... in the destructor:
/// khost::KDataChangeNotifier::removeListener(handle);
/// \endcode
class KHOST_EXPORT KDataChangeNotifier
{
public:
    using Listener = std::function<void(qint64 projectId)>;

    // Answers the listener's handle (> 0) for removeListener().
    static int addListener(const Listener& listener);
    static void removeListener(int handle);
    // The project's stored data may have changed.
    static void notify(qint64 projectId);
};

}  // namespace khost
