/*
 * Answers small host questions for modules: where plug-ins lie, which settings and capabilities
 * apply, and what crash text was recorded. Loading a module chains the name check, the directory
 * search and the file name into one path for dlopen. Settings, capabilities and channel text are
 * fetched from the registered host services on each call, with a plain default when there are
 * none. Crash entries are the one state kept here, a process-wide map behind a mutex.
 */
#include "runlib.h"

#include <applib/kxloggerlite.h>
#include <hostapi/khostregistry.h>

#include <QDir>
#include <QFileInfo>
#include <map>
#include <mutex>

#include <dlfcn.h>

namespace runlib {

namespace {

// Must be held for every access to crashEntries(). Both are function-local statics, built on first
// use, so a call during another file's static initialisation still finds them ready.
std::mutex& crashMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::map<std::string, std::string>& crashEntries()
{
    static std::map<std::string, std::string> entries;
    return entries;
}

// A module name becomes part of a file path: only plain names are taken, never a path
// or a name that could climb out of the plug-in directory.
bool isPlainModuleName(const QString& name)
{
    if (name.isEmpty() || name.size() > 128 || name.contains(QLatin1String("..")))
        return false;
    for (const QChar c : name) {
        // ASCII ranges only, so '/' and accented letters are refused; "net.mod-2" passes, while
        // "net..mod" already failed above.
        const bool ok = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
                        (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
                        (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('_') ||
                        c == QLatin1Char('-') || c == QLatin1Char('.') || c == QLatin1Char('+');
        if (!ok)
            return false;
    }
    return true;
}

void logWarning(const QString& text)
{
    applib::KxLoggerLite::writeWarning(L"khost", text.toStdWString());
}

}  // namespace

void* loadPluginModule(const QString& name, const QString& reserved)
{
    if (!isPlainModuleName(name)) {
        logWarning(QStringLiteral("loadPluginModule: refused module name \"%1\"").arg(name));
        return nullptr;
    }
    const QString dir = dirs::frameworks(reserved, nullptr);
    const QString path = QDir(dir).filePath(dirs::getLibRelativePath(name, reserved));
    // An empty dir would make the path relative to the working directory, so it must stop here. A
    // missing file gives null without a log line, unlike a failed dlopen.
    if (dir.isEmpty() || !QFileInfo(path).isFile())
        return nullptr;
    // RTLD_NOW makes an unresolved function fail here instead of at its first call; RTLD_LOCAL
    // keeps the module's symbols from resolving those of libraries loaded later.
    void* handle = ::dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // dlerror() clears the error as it returns it, so it is read once and kept.
        const char* error = ::dlerror();
        logWarning(QStringLiteral("loadPluginModule: %1: %2")
                       .arg(path, QString::fromLocal8Bit(error ? error : "unknown error")));
    }
    return handle;
}

void setCrashState(const std::string& name, const std::string& value)
{
    std::lock_guard<std::mutex> locker(crashMutex());
    crashEntries()[name] = value;
}

std::string crashState(const std::string& name)
{
    std::lock_guard<std::mutex> locker(crashMutex());
    const auto it = crashEntries().find(name);
    // Returns a copy made under the lock. An unknown name and an entry set to empty text read the
    // same.
    return it == crashEntries().end() ? std::string() : it->second;
}

namespace dirs {

// The first non-empty source wins: host services, then environment, then the library's own
// location. The first two are returned without checking that the folder exists.
QString frameworks(const QString&, void*)
{
    if (const auto services = hostapi::KHostRegistry::services()) {
        const QString configured = services->pluginDir();
        if (!configured.isEmpty())
            return configured;
    }
    const QString fromEnv = qEnvironmentVariable("KPELLIX_PLUGIN_DIR");
    if (!fromEnv.isEmpty())
        return fromEnv;
    // An installation keeps the network module in the package's private folder below
    // the folder of libkhost.so (off the linker's path); the build tree keeps it next to
    // libkhost.so itself.
    Dl_info info;
    // The function's own address identifies the binary file that contains it.
    if (::dladdr(reinterpret_cast<void*>(&frameworks), &info) != 0 && info.dli_fname) {
        const QDir libDir = QFileInfo(QFile::decodeName(info.dli_fname)).absoluteDir();
        const QString privateDir = libDir.filePath(QStringLiteral(KHOST_PLUGIN_SUBDIR));
        return QFileInfo(privateDir).isDir() ? privateDir : libDir.absolutePath();
    }
    return QString();
}

QString getLibRelativePath(const QString& name, const QString&)
{
    if (!isPlainModuleName(name))
        return QString();
    return QStringLiteral("lib%1.so").arg(name);
}

}  // namespace dirs

NetworkSettings networkSettings()
{
    const auto services = hostapi::KHostRegistry::services();
    return services ? services->networkSettings() : NetworkSettings();
}

SigningSettings signingSettings()
{
    const auto services = hostapi::KHostRegistry::services();
    return services ? services->signingSettings() : SigningSettings();
}

namespace kcmc {

bool support(const char* capability)
{
    const auto services = hostapi::KHostRegistry::services();
    if (!capability || !services)
        return false;
    return services->supports(QString::fromUtf8(capability));
}

}  // namespace kcmc

namespace product {

QString distribNumber()
{
    const auto services = hostapi::KHostRegistry::services();
    return services ? services->distribNumber() : QString();
}

}  // namespace product

}  // namespace runlib
