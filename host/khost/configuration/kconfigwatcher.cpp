#include "kconfigwatcher.h"

#include "kconfigreader.h"
#include "kdatachangenotifier.h"

#include <kpellix/kpellixmanager.h>

#include <QHash>
#include <QMap>
#include <QPair>
#include <QPointer>

namespace khost {
namespace {

// One call of a subscriber's function, carried by a signal to the context's thread.
struct KWatcherCall
{
    std::function<void()> run;
};

}  // namespace
}  // namespace khost

Q_DECLARE_METATYPE(khost::KWatcherCall)

namespace khost {

namespace {

// The sending end of one subscription; lives in the watcher's thread, child of the
// watcher. Its signal is connected to the context object, so a call reaches the context
// the way Qt delivers any signal: directly in the same thread, queued into another. The
// queued post happens under the connection's lock, which the context's destructor takes
// too to drop its connections, so a context destroyed in its own thread meanwhile gets
// no call and is never posted to while it dies.
class KSubscriptionSender : public QObject
{
    Q_OBJECT
public:
    KSubscriptionSender(QObject* context, QObject* parent) : QObject(parent)
    {
        connect(this, &KSubscriptionSender::fire, context,
                [](const KWatcherCall& call) { call.run(); });
    }

signals:
    // Qualified: a queued call looks the argument's type up by the name written here.
    void fire(const khost::KWatcherCall& call);
};

// A subscription ended: its sender stops calling at once; it is deleted later because
// this may run inside a function the sender is calling right now.
void endSending(KSubscriptionSender* sender)
{
    if (sender) {
        sender->disconnect();
        sender->deleteLater();
    }
}

// What ties a subscription to its context object: the sender that calls into the
// context's thread, and the connection that ends the subscription with the context.
struct KContextBinding
{
    QPointer<KSubscriptionSender> sender;
    QMetaObject::Connection contextGone;

    void bind(KConfigWatcher* watcher, QObject* context, int handle)
    {
        sender = new KSubscriptionSender(context, watcher);
        contextGone = QObject::connect(context, &QObject::destroyed, watcher,
                                       [watcher, handle]() { watcher->unsubscribe(handle); });
    }

    void release()
    {
        QObject::disconnect(contextGone);
        endSending(sender);
    }
};

// The receiver the library's subscription connects to by slot text; one per project and
// module, child of the watcher.
class KModuleRelay : public QObject
{
    Q_OBJECT
public:
    using Callback = std::function<void(qint64, qint64)>;
    KModuleRelay(Callback callback, QObject* parent)
        : QObject(parent), m_callback(std::move(callback))
    {
    }

public slots:
    void onSubscriptionUpdated(qint64 projectId, qint64 mid) { m_callback(projectId, mid); }

private:
    Callback m_callback;
};

// What a module subscriber is shown: the item's value and attrs.
struct ModuleSnapshot
{
    std::optional<QString> value;
    std::optional<QString> attrs;
    bool operator==(const ModuleSnapshot& other) const
    {
        return value == other.value && attrs == other.attrs;
    }
};

ModuleSnapshot readModule(qint64 projectId, qint64 moduleId)
{
    const KConfigReader reader(projectId);
    return {reader.value(moduleId), reader.attrs(moduleId)};
}

}  // namespace

struct KConfigWatcher::Private
{
    struct ModuleEntry : KContextBinding
    {
        qint64 projectId = 0;
        qint64 moduleId = 0;
        ModuleHandler handler;
    };
    struct KeyEntry : KContextBinding
    {
        qint64 projectId = 0;
        QString key;
        KeyHandler handler;
        std::optional<QString> last;
    };
    struct Relay
    {
        QPointer<KModuleRelay> object;
        ModuleSnapshot seen;
        int users = 0;
    };

    KPellixManager* manager = nullptr;
    int listener = 0;
    int lastHandle = 0;
    QMap<int, ModuleEntry> modules;
    QMap<int, KeyEntry> keys;
    QHash<QPair<qint64, qint64>, Relay> relays;
};

KConfigWatcher::KConfigWatcher(KPellixManager* manager, QObject* parent)
    : QObject(parent), d(new Private)
{
    d->manager = manager;
    // Queued calls into a context's thread carry the call as an argument.
    qRegisterMetaType<KWatcherCall>();
    // Called on a store or pool thread with the notifier's lock held: only a post here.
    // The destructor removes the listener, which waits for a call under way, and posted
    // calls die with this object.
    d->listener = KDataChangeNotifier::addListener([this](qint64 projectId) {
        QMetaObject::invokeMethod(
            this, [this, projectId]() { onProjectDataChanged(projectId); }, Qt::QueuedConnection);
    });
}

KConfigWatcher::~KConfigWatcher()
{
    KDataChangeNotifier::removeListener(d->listener);
    for (const Private::ModuleEntry& entry : qAsConst(d->modules)) {
        disconnect(entry.contextGone);
    }
    for (const Private::KeyEntry& entry : qAsConst(d->keys)) {
        disconnect(entry.contextGone);
    }
}

int KConfigWatcher::subscribeModule(qint64 projectId, qint64 moduleId, const QObject* context,
                                    ModuleHandler handler)
{
    if (!d->manager || projectId <= 0 || moduleId <= 0 || !context || !handler) {
        return 0;
    }
    const int handle = ++d->lastHandle;
    QObject* target = const_cast<QObject*>(context);
    Private::ModuleEntry entry;
    entry.projectId = projectId;
    entry.moduleId = moduleId;
    entry.bind(this, target, handle);
    entry.handler = std::move(handler);
    d->modules.insert(handle, entry);

    Private::Relay& relay = d->relays[qMakePair(projectId, moduleId)];
    ++relay.users;
    if (!relay.object) {
        relay.seen = readModule(projectId, moduleId);
        relay.object = new KModuleRelay(
            [this](qint64 project, qint64 module) { onModuleSignal(project, module); }, this);
        d->manager->subscribe(projectId, moduleId, relay.object,
                              QStringLiteral("1onSubscriptionUpdated(qint64,qint64)"));
    }
    return handle;
}

int KConfigWatcher::subscribeKey(qint64 projectId, const QString& key, const QObject* context,
                                 KeyHandler handler)
{
    if (projectId <= 0 || key.isEmpty() || !context || !handler) {
        return 0;
    }
    const int handle = ++d->lastHandle;
    QObject* target = const_cast<QObject*>(context);
    Private::KeyEntry entry;
    entry.projectId = projectId;
    entry.key = key;
    entry.bind(this, target, handle);
    entry.handler = std::move(handler);
    entry.last = KConfigReader(projectId).valueOfKey(key);
    d->keys.insert(handle, entry);
    return handle;
}

void KConfigWatcher::unsubscribe(int handle)
{
    const auto module = d->modules.find(handle);
    if (module != d->modules.end()) {
        module->release();
        const qint64 projectId = module->projectId;
        const qint64 moduleId = module->moduleId;
        d->modules.erase(module);
        releaseRelay(projectId, moduleId);
        return;
    }
    const auto key = d->keys.find(handle);
    if (key != d->keys.end()) {
        key->release();
        d->keys.erase(key);
    }
}

// The last subscriber of a module is gone. The relay is destroyed rather than
// unsubscribed: that ends only its own connection to the library's subscription, which
// other receivers of the module may still share.
void KConfigWatcher::releaseRelay(qint64 projectId, qint64 moduleId)
{
    const auto it = d->relays.find(qMakePair(projectId, moduleId));
    if (it == d->relays.end() || --it->users > 0) {
        return;
    }
    if (it->object) {
        // Later: this may run inside the relay's own slot.
        it->object->deleteLater();
    }
    d->relays.erase(it);
}

void KConfigWatcher::onModuleSignal(qint64 projectId, qint64 moduleId)
{
    const auto relay = d->relays.find(qMakePair(projectId, moduleId));
    if (relay == d->relays.end()) {
        return;
    }
    const ModuleSnapshot now = readModule(projectId, moduleId);
    if (now == relay->seen) {
        return;
    }
    relay->seen = now;
    // A function may end subscriptions (its own too): walk a copy and skip ended ones.
    const QList<int> handles = d->modules.keys();
    for (int handle : handles) {
        const auto entry = d->modules.constFind(handle);
        if (entry == d->modules.constEnd() || entry->projectId != projectId ||
            entry->moduleId != moduleId || !entry->sender) {
            continue;
        }
        const ModuleHandler handler = entry->handler;
        emit entry->sender->fire(
            {[handler, projectId, moduleId]() { handler(projectId, moduleId); }});
    }
}

void KConfigWatcher::onProjectDataChanged(qint64 projectId)
{
    // Modules too: a filter change in this process moves modules in or out of the ids
    // list in force without a signal of the library's subscription. A module whose data
    // did not change calls nothing, so the library's signal that may follow does not
    // call twice.
    QList<qint64> modules;
    for (auto it = d->relays.cbegin(); it != d->relays.cend(); ++it) {
        if (it.key().first == projectId) {
            modules.append(it.key().second);
        }
    }
    for (qint64 moduleId : qAsConst(modules)) {
        onModuleSignal(projectId, moduleId);
    }
    const KConfigReader reader(projectId);
    const QList<int> handles = d->keys.keys();
    for (int handle : handles) {
        const auto entry = d->keys.find(handle);
        if (entry == d->keys.end() || entry->projectId != projectId || !entry->sender) {
            continue;
        }
        const std::optional<QString> now = reader.valueOfKey(entry->key);
        if (now == entry->last) {
            continue;
        }
        const std::optional<QString> old = entry->last;
        entry->last = now;
        const KeyHandler handler = entry->handler;
        emit entry->sender->fire({[handler, old, now]() { handler(old, now); }});
    }
}

}  // namespace khost

#include "kconfigwatcher.moc"
