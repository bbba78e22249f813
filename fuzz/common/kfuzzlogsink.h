// Log lines of a fuzz target: the library still builds every line (tag, text, credential
// redaction, the host logger's conversions), but the lines are dropped instead of going
// to the host log file or stderr. Writing them took most of a run's time in the targets
// that log once per refused input, and filled the run's log with gigabytes of text.
#pragma once

#include <hostapi/khostregistry.h>

#include <QString>

namespace kfuzz {

inline void dropLogLine(bool, const QString&, const QString&) {}

// Call after the host runtime is loaded (its sink registers itself at load time) and
// after any host home is opened.
inline void dropHostLogLines()
{
    hostapi::KHostRegistry::setLogWriter(&dropLogLine);
}

}  // namespace kfuzz
