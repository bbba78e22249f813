/*
 * Runs the host tool once, blocking until it ends or is killed, and packs the outcome for checks
 * and failure messages.
 */
#include "khosttoolprocess.h"

#include <QProcess>

namespace khosttool {

Result run(const QString& home, const QStringList& args, int timeoutMs, const QStringList& prefix)
{
    const QString binary =
        qEnvironmentVariable("KPELLIX_BIN_DIR") + QStringLiteral("/kpellix-host");
    QStringList command = prefix;
    command << binary << QStringLiteral("--home") << home << args;
    QProcess tool;
    // takeFirst() yields the wrapper command when `prefix` is given, otherwise the tool itself.
    tool.start(command.takeFirst(), command);
    Result result;
    result.finished = tool.waitForStarted(10000) && tool.waitForFinished(timeoutMs);
    if (!result.finished) {
        tool.kill();
        // Waits for the kill to take effect, so the status read below is final.
        tool.waitForFinished(5000);
    }
    result.crashed = tool.exitStatus() != QProcess::NormalExit;
    result.exitCode = tool.exitCode();
    result.out = tool.readAllStandardOutput();
    result.err = tool.readAllStandardError();
    return result;
}

QString describe(const Result& r)
{
    // Both streams go into one arg() call, so a "%5" printed on stdout is not replaced by stderr.
    return QStringLiteral("finished %1 crashed %2 exit %3\nstdout: %4\nstderr: %5")
        .arg(r.finished)
        .arg(r.crashed)
        .arg(r.exitCode)
        .arg(QString::fromUtf8(r.out.right(2000)), QString::fromUtf8(r.err.right(2000)));
}

}  // namespace khosttool
