// kpellix-host syncing a 100,000-module configuration with its address space limited
// (prlimit --as, as `ulimit -v` does): wherever the memory runs out (starting the
// network module, the download, decoding, resolving, the store write), the workflow
// ends with a line "out of memory while ...", the process neither aborts nor hangs, the
// stored version stays whole, the request lock is let go, and a later run without the
// limit stores the new version.
#include <QtTest>

#include "khosttoolprocess.h"
#include "kserverprocess.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <csignal>

#if defined(__SANITIZE_ADDRESS__)
#define KPX_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KPX_ASAN 1
#endif
#endif

namespace {

using ToolResult = khosttool::Result;

constexpr int kModules = 100000;

QByteArray bigSource(char tag)
{
    QByteArray out = "{\"modules\":{";
    out.reserve(kModules * 90);
    for (int i = 0; i < kModules; ++i) {
        if (i > 0)
            out += ',';
        out += "\"" + QByteArray::number(100000 + i) + "\":{\"attrs\":\"m\",\"value\":\"" + tag +
               QByteArray::number(i) + "-payload-text-for-module\",\"key\":\"key." +
               QByteArray::number(i) + "\"}";
    }
    out += "}}";
    return out;
}

bool copyTree(const QString& from, const QString& to)
{
    if (!QDir().mkpath(to))
        return false;
    QDirIterator it(from, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString target = to + path.mid(from.size());
        if (it.fileInfo().isDir()) {
            if (!QDir().mkpath(target))
                return false;
        } else if (!QFile::copy(path, target)) {
            return false;
        }
    }
    return true;
}

struct Run
{
    bool ended = false;    // a workflow ended before the process was told to stop
    qint64 peakBytes = 0;  // the process's address space at its largest, then
    bool finished = false;
    QProcess::ExitStatus status = QProcess::CrashExit;
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

QString describe(const Run& run)
{
    return QStringLiteral("ended %1 finished %2 status %3 exit %4\nstdout: %5\nstderr: %6")
        .arg(run.ended)
        .arg(run.finished)
        .arg(int(run.status))
        .arg(run.exitCode)
        .arg(QString::fromUtf8(run.out.right(3000)), QString::fromUtf8(run.err.right(3000)));
}

// Runs the host until its first workflow ended (then SIGTERM), at most `boundMs`; with
// `limitBytes`, under that address-space limit.
Run runHost(const QString& home, qint64 limitBytes, int boundMs)
{
    QStringList command;
    if (limitBytes > 0)
        command << QStandardPaths::findExecutable(QStringLiteral("prlimit"))
                << QStringLiteral("--as=%1").arg(limitBytes);
    command << qEnvironmentVariable("KPELLIX_BIN_DIR") + QStringLiteral("/kpellix-host")
            << QStringLiteral("--home") << home << QStringLiteral("run");
    QProcess host;
    // One allocator arena: glibc reserves 64 MiB of address space for each further
    // arena, and a thread that gets none falls back to one mmap() per allocation, which
    // under a limit makes a sync take minutes instead of failing. With one arena an
    // allocation that does not fit fails at once, wherever it is.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("MALLOC_ARENA_MAX"), QStringLiteral("1"));
    host.setProcessEnvironment(environment);
    host.start(command.takeFirst(), command);
    Run run;
    if (!host.waitForStarted(10000))
        return run;
    QElapsedTimer clock;
    clock.start();
    while (host.state() == QProcess::Running && clock.elapsed() < boundMs) {
        host.waitForReadyRead(200);
        run.out += host.readAllStandardOutput();
        if (!run.ended && run.out.contains("workflow ended (")) {
            run.ended = true;
            QFile status(QStringLiteral("/proc/%1/status").arg(host.processId()));
            if (status.open(QIODevice::ReadOnly)) {
                for (const QByteArray& line : status.readAll().split('\n')) {
                    if (line.startsWith("VmPeak:"))
                        run.peakBytes =
                            line.mid(7).trimmed().split(' ').first().toLongLong() * 1024;
                }
            }
            ::kill(pid_t(host.processId()), SIGTERM);
        }
    }
    // waitForFinished() answers false for a process that has ended already.
    run.finished = host.state() == QProcess::NotRunning ||
                   host.waitForFinished(run.ended ? 60000 : 1) ||
                   host.state() == QProcess::NotRunning;
    if (!run.finished) {
        host.kill();
        host.waitForFinished(5000);
    }
    run.out += host.readAllStandardOutput();
    run.err = host.readAllStandardError();
    run.status = host.exitStatus();
    run.exitCode = host.exitCode();
    return run;
}

QJsonObject storedData(const QString& home)
{
    const ToolResult dump = khosttool::run(home, {QStringLiteral("dump"), QStringLiteral("60")});
    return QJsonDocument::fromJson(dump.out).object().value(QStringLiteral("data")).toObject();
}

}  // namespace

class tst_HostOutOfMemory : public QObject
{
    Q_OBJECT
private slots:
    void syncUnderMemoryLimit();
};

void tst_HostOutOfMemory::syncUnderMemoryLimit()
{
#ifdef KPX_ASAN
    QSKIP("AddressSanitizer reserves terabytes of address space: a limit on it cannot be set");
#endif
    if (QStandardPaths::findExecutable(QStringLiteral("prlimit")).isEmpty())
        QSKIP("needs util-linux's prlimit to limit the host's address space");
    KServerProcess server;
    QVERIFY(server.addVersions(60, {bigSource('a')}));
    QVERIFY(server.start(true));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString base = dir.filePath(QStringLiteral("base"));
    const ToolResult init =
        khosttool::run(base, {QStringLiteral("init"), QStringLiteral("--server"), server.baseUrl(),
                              QStringLiteral("--project"), QStringLiteral("60"),
                              QStringLiteral("--interval"), QStringLiteral("3600")});
    QVERIFY2(init.exitCode == 0, qPrintable(khosttool::describe(init)));
    const Run first = runHost(base, 0, 60000);
    QVERIFY2(first.out.contains("stored configuration (OverwriteAll, Success): version 1"),
             qPrintable(describe(first)));
    const QJsonObject version1 = storedData(base);
    QCOMPARE(version1.value(QStringLiteral("config/mcount")), QJsonValue(QStringLiteral("100000")));
    QCOMPARE(server.publish(bigSource('b')), qint64(2));

    // How much address space the sync of version 2 takes here (threads, allocator
    // arenas and libraries count, and differ between machines).
    const QString calibration = dir.filePath(QStringLiteral("calibration"));
    QVERIFY(copyTree(base, calibration));
    const Run unlimited = runHost(calibration, 0, 60000);
    QVERIFY2(unlimited.out.contains("Success): version 2"), qPrintable(describe(unlimited)));
    QVERIFY2(unlimited.peakBytes > 0, "the peak address space of the host is known");
    QDir(calibration).removeRecursively();

    // Limits below that peak, where the download, the decoding, the resolving or the
    // store write run out (85 % to 98.5 %), and lower ones, where no thread can be
    // started for a step either: each run starts from a copy of the home at version 1.
    QList<int> permille;
    for (int run = 0; run < 10; ++run)
        permille << 850 + 15 * run;
    permille << 800 << 750 << 700;
    int outOfMemory = 0;
    int stored = 0;
    for (int run = 0; run < permille.size(); ++run) {
        const qint64 limit = unlimited.peakBytes * permille.at(run) / 1000;
        const QString home = dir.filePath(QStringLiteral("limited%1").arg(run));
        QVERIFY(copyTree(base, home));
        const Run limited = runHost(home, limit, 60000);
        const QString what =
            QStringLiteral("limit %1 MiB: %2").arg(limit >> 20).arg(describe(limited));
        // No abort, no hang: the workflow ended on its own and the process ended when
        // told to, normally.
        QVERIFY2(limited.finished && limited.status == QProcess::NormalExit, qPrintable(what));
        QVERIFY2(limited.exitCode == 0, qPrintable(what));
        QVERIFY2(limited.ended, qPrintable(what));
        QVERIFY2(!limited.out.contains("workflow ended (Terminating)"), qPrintable(what));
        const QByteArray log = [&home] {
            QFile file(home + QStringLiteral("/logs/kpellix.log"));
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        }();
        if (limited.out.contains("stored configuration (PartialUpdate, Success): version 2") ||
            limited.out.contains("stored configuration (OverwriteAll, Success): version 2")) {
            ++stored;
            continue;
        }
        const QByteArray text = log + limited.err;
        const int named = text.indexOf("out of memory while");
        QVERIFY2(named >= 0, qPrintable(what));
        qInfo("limit %d.%d %%: %s", permille.at(run) / 10, permille.at(run) % 10,
              text.mid(named, text.indexOf('\n', named) - named).constData());
        ++outOfMemory;
        // The version stored before stays whole, and the lock was let go.
        QCOMPARE(storedData(home), version1);
        QVERIFY2(!log.contains("kpx_request_semaphore_60 locked") ||
                     log.contains("kpx_request_semaphore_60 unlocked"),
                 log.right(3000).constData());
        // The host tries again: without the limit, the new version is stored.
        if (outOfMemory == 1) {
            const Run again = runHost(home, 0, 60000);
            QVERIFY2(again.out.contains("Success): version 2"), qPrintable(describe(again)));
            QCOMPARE(storedData(home).value(QStringLiteral("config/ver")),
                     QJsonValue(QStringLiteral("2")));
        }
        QDir(home).removeRecursively();
    }
    QVERIFY2(outOfMemory >= 3, qPrintable(QStringLiteral("only %1 of %2 runs ran out of memory; "
                                                         "the limits do not test anything")
                                              .arg(outOfMemory)
                                              .arg(permille.size())));
    qInfo("%d runs ran out of memory, %d stored the new version", outOfMemory, stored);
}

QTEST_GUILESS_MAIN(tst_HostOutOfMemory)
#include "tst_hostoutofmemory.moc"
