/*
 * Forwards wide-string log messages to the shared KLogSink, converting module and message to
 * QString; the two methods differ only in the level they pass on.
 */
#include "kxloggerlite.h"

#include "klogsink.h"

#include <QString>

namespace applib {

void KxLoggerLite::writeInfo(const std::wstring& module, const std::wstring& message)
{
    KLogSink::instance().write(KLogSink::Info, QString::fromStdWString(module),
                               QString::fromStdWString(message));
}

void KxLoggerLite::writeWarning(const std::wstring& module, const std::wstring& message)
{
    KLogSink::instance().write(KLogSink::Warning, QString::fromStdWString(module),
                               QString::fromStdWString(message));
}

}  // namespace applib
