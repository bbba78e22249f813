// One run of the build's kpellix-host on a host home, as a person at a terminal sees it:
// whether it ended in time or crashed, its exit code and both output streams.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace khosttool {

struct Result
{
    bool finished = false;
    bool crashed = false;
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs `kpellix-host --home HOME ARGS...` and waits up to `timeoutMs` for its end (a run
// that does not end is killed and counts as not finished). With `prefix`, the tool runs
// under that command (e.g. setpriv with another user).
Result run(const QString& home, const QStringList& args, int timeoutMs = 30000,
           const QStringList& prefix = QStringList());

// "finished 1 crashed 0 exit 2" with the last 2,000 bytes of each stream, for messages.
QString describe(const Result& result);

}  // namespace khosttool
