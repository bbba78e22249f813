// Host logger: one line per call to <home>/logs/kpellix.log (time, pid, thread, level,
// module, message), size-bounded rotation, optionally mirrored to stderr.
#pragma once

#include <hostapi/khostexport.h>

#include <string>

namespace applib {

/// \brief The host's logger: one line per call to the host home's logs/kpellix.log.
///
/// \code
/// applib::KxLoggerLite::writeInfo(L"myhost", L"started");
/// \endcode
class KHOST_EXPORT KxLoggerLite
{
public:
    static void writeInfo(const std::wstring& module, const std::wstring& message);
    static void writeWarning(const std::wstring& module, const std::wstring& message);
};

}  // namespace applib
