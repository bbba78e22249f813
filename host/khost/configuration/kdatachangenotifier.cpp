#include "kdatachangenotifier.h"

#include <QMap>
#include <mutex>

namespace khost {

namespace {

struct Listeners
{
    std::mutex mutex;
    QMap<int, KDataChangeNotifier::Listener> byHandle;
    int lastHandle = 0;
};

Listeners& listeners()
{
    static Listeners instance;
    return instance;
}

}  // namespace

int KDataChangeNotifier::addListener(const Listener& listener)
{
    Listeners& l = listeners();
    std::lock_guard<std::mutex> locker(l.mutex);
    const int handle = ++l.lastHandle;
    l.byHandle.insert(handle, listener);
    return handle;
}

void KDataChangeNotifier::removeListener(int handle)
{
    Listeners& l = listeners();
    std::lock_guard<std::mutex> locker(l.mutex);
    l.byHandle.remove(handle);
}

void KDataChangeNotifier::notify(qint64 projectId)
{
    Listeners& l = listeners();
    std::lock_guard<std::mutex> locker(l.mutex);
    // The map is ordered by handle, so listeners run in the order they were added.
    for (const Listener& listener : qAsConst(l.byHandle)) {
        listener(projectId);
    }
}

}  // namespace khost
