// Smaller runlib services: module loading and directories, feature support,
// distribution channel and crash-state entries.
#pragma once

#include <hostapi/khostexport.h>

#include <QString>
#include <string>

namespace runlib {

// Loads a plug-in module of the host by name ("netmod" -> libnetmod.so in the plug-in
// directory). Answers the dlopen handle, or null when the module is not found.
KHOST_EXPORT void* loadPluginModule(const QString& name, const QString& reserved);

// Crash-state entries attached to crash reports (kept in memory by the reference host).
KHOST_EXPORT void setCrashState(const std::string& name, const std::string& value);
KHOST_EXPORT std::string crashState(const std::string& name);

namespace dirs {
// The host's frameworks (plug-in) directory.
KHOST_EXPORT QString frameworks(const QString& reserved, void* reserved2);
// File name of a module relative to the frameworks directory.
KHOST_EXPORT QString getLibRelativePath(const QString& name, const QString& reserved);
// A folder of the host home for this user's runtime files (the request locks), created
// 0700 when missing: <home>/run of the open runtime, else of the default home. Callers
// check that the folder is private before they trust it.
KHOST_EXPORT QString runtimeDir();
}  // namespace dirs

namespace kcmc {
// Whether the host supports a capability (host.json "capabilities").
KHOST_EXPORT bool support(const char* capability);
}  // namespace kcmc

namespace product {
// Distribution channel text (host.json "distrib").
KHOST_EXPORT QString distribNumber();
}  // namespace product

}  // namespace runlib
