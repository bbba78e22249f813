/*
 * Turns each wide-string log call into one QString line, tagged as info or warning, and passes it
 * to the registered log writer, or to stderr when there is none.
 */
#include "kxloggerlite.h"

#include <hostapi/khostregistry.h>

#include <QString>

#include <cstdio>

namespace applib {

namespace {

void write(bool warning, const std::wstring& module, const std::wstring& message)
{
    const QString m = QString::fromStdWString(module);
    const QString text = QString::fromStdWString(message);
    // The pointer is read once into a local, so a writer cleared by another thread cannot become
    // null between test and call.
    if (hostapi::LogWriter writer = hostapi::KHostRegistry::logWriter()) {
        writer(warning, m, text);
        return;
    }
    // No runtime in the process: the line is not lost.
    std::fprintf(stderr, "%s: %s\n", m.toLocal8Bit().constData(), text.toLocal8Bit().constData());
}

}  // namespace

void KxLoggerLite::writeInfo(const std::wstring& module, const std::wstring& message)
{
    write(false, module, message);
}

void KxLoggerLite::writeWarning(const std::wstring& module, const std::wstring& message)
{
    write(true, module, message);
}

}  // namespace applib
