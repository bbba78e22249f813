/*
 * Finds the netmod module through the plugin loader or, failing that, by its path under the
 * frameworks folder, then calls its exported factory. The second function wraps the result for
 * shared use.
 */
#include "project/knetworkmoduleloader.h"

#include "protocol/inetworkmanager.h"

#include <runlib/runlib.h>

#include <QFile>

#include <dlfcn.h>

INetworkManager* loadNetworkManager()
{
    void* module = runlib::loadPluginModule(QStringLiteral("netmod"), QString());
    if (!module) {
        const QString path = runlib::dirs::frameworks(QString(), nullptr) + QStringLiteral("/") +
                             runlib::dirs::getLibRelativePath(QStringLiteral("netmod"), QString());
        if (!QFile::exists(path)) {
            return nullptr;
        }
        module = dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
        if (!module) {
            return nullptr;
        }
    }
    // The module handle is not closed after this, because the manager's code lives in the module.
    void* symbol = dlsym(module, "createNetworkManager");
    if (!symbol) {
        return nullptr;
    }
    const auto factory = reinterpret_cast<CreateNetworkManagerFn>(symbol);
    // Starts as null, so a factory that writes nothing yields null to the caller.
    INetworkManager* manager = nullptr;
    factory(QString(), QString(), QString(), QString(), &manager);
    return manager;
}

QSharedPointer<INetworkManager> createSharedNetworkManager()
{
    INetworkManager* manager = loadNetworkManager();
    if (!manager) {
        return QSharedPointer<INetworkManager>();
    }
    // The manager is given back through its own release(), where the default deleter would call
    // delete.
    return QSharedPointer<INetworkManager>(manager, [](INetworkManager* m) { m->release(); });
}
