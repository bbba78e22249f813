// kpellix-host under faults of its own machine: a FIFO or another special file in place
// of a file of the home never holds a command (each such file is named, and the host
// goes on without it); a home whose file system has no inodes left names that cause
// instead of another lock holder and exits 1; a home or store file removed or replaced
// under a running host stops it with an error line and exit code 1.
#include <QtTest>

#include "khosttoolprocess.h"
#include "kserverprocess.h"
#include "ktmpfsmount.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace {

using ToolResult = khosttool::Result;

// describe() is khosttool's, found through its argument.

// Long enough for a run of a few seconds; a command held by a FIFO never ends and is
// killed at this point.
constexpr int kBoundMs = 20000;

ToolResult runTool(const QString& home, const QStringList& args)
{
    return khosttool::run(home, args, kBoundMs);
}

QString hostBinary()
{
    return qEnvironmentVariable("KPELLIX_BIN_DIR") + QStringLiteral("/kpellix-host");
}

}  // namespace

class tst_HostLocalFaults : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void specialFileDoesNotHang_data();
    void specialFileDoesNotHang();
    void noInodesLeftIsNamed();
    void lostHomeStopsTheHost_data();
    void lostHomeStopsTheHost();

private:
    bool initHome(const QString& home);

    KServerProcess m_server;
};

void tst_HostLocalFaults::initTestCase()
{
    // A killed run leaves its small tmpfs mounted in the temporary folder.
    KTmpfsMount::sweepStale();
    QVERIFY(m_server.addSampleVersions(60, {1}));
    QVERIFY(m_server.start(false));
}

void tst_HostLocalFaults::cleanupTestCase()
{
    KTmpfsMount::sweepStale();
}

bool tst_HostLocalFaults::initHome(const QString& home)
{
    const ToolResult init =
        runTool(home, {QStringLiteral("init"), QStringLiteral("--server"), m_server.baseUrl(),
                       QStringLiteral("--project"), QStringLiteral("60"),
                       QStringLiteral("--interval"), QStringLiteral("3600")});
    if (init.exitCode != 0)
        qWarning("%s", qPrintable(describe(init)));
    return init.exitCode == 0;
}

void tst_HostLocalFaults::specialFileDoesNotHang_data()
{
    QTest::addColumn<QString>("file");     // relative to the home
    QTest::addColumn<QString>("named");    // the line that names it (stderr of run or status)
    QTest::addColumn<bool>("downloads");   // the run still stores the configuration
    QTest::addColumn<int>("runExitCode");  // of kpellix-host run
    QTest::newRow("plug-in settings")
        << QStringLiteral("config/kpellix-plugins.ini")
        << QStringLiteral("kpellix-plugins.ini is not a regular file; using the defaults") << true
        << 0;
    QTest::newRow("settings lock file")
        << QStringLiteral("config/kpellix-plugins.ini.lock")
        << QStringLiteral("kpellix-plugins.ini.lock is not a regular file") << true << 0;
    QTest::newRow("library log") << QStringLiteral("logs/kpellix.log")
                                 << QStringLiteral("refusing to write the log") << true << 0;
    QTest::newRow("events") << QStringLiteral("events.jsonl")
                            << QStringLiteral("events.jsonl: not a regular file") << true << 0;
    QTest::newRow("host.json") << QStringLiteral("host.json")
                               << QStringLiteral("host.json (not a regular file), using defaults")
                               << false << 0;
    QTest::newRow("request lock file")
        << QStringLiteral("run/processlock_kpx_request_semaphore_60.lock")
        << QStringLiteral("project 60: cannot take the request lock: the lock file") << false << 1;
}

void tst_HostLocalFaults::specialFileDoesNotHang()
{
    QFETCH(QString, file);
    QFETCH(QString, named);
    QFETCH(bool, downloads);
    QFETCH(int, runExitCode);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString home = dir.filePath(QStringLiteral("home"));
    QVERIFY(initHome(home));
    const QString path = home + QLatin1Char('/') + file;
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile::remove(path);
    QVERIFY2(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0, std::strerror(errno));

    const ToolResult status = runTool(home, {QStringLiteral("status")});
    QVERIFY2(status.finished && !status.crashed, qPrintable(describe(status)));
    QCOMPARE(status.exitCode, 0);

    const ToolResult run =
        runTool(home, {QStringLiteral("run"), QStringLiteral("--run-for"), QStringLiteral("3")});
    QVERIFY2(run.finished && !run.crashed, qPrintable(describe(run)));
    QVERIFY2(run.exitCode == runExitCode, qPrintable(describe(run)));
    QVERIFY2(run.out.contains("host stopped"), qPrintable(describe(run)));
    QVERIFY2((status.err + run.err).contains(named.toUtf8()),
             qPrintable(describe(status) + QLatin1Char('\n') + describe(run)));
    QCOMPARE(run.out.contains("project 60: stored configuration (OverwriteAll, Success)"),
             downloads);
    QVERIFY2(!run.out.contains("another process holds the request lock"),
             qPrintable(describe(run)));
    // The FIFO is left for the user to see; nothing replaced it.
    struct stat st;
    QVERIFY(::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISFIFO(st.st_mode));
}

void tst_HostLocalFaults::noInodesLeftIsNamed()
{
    if (::geteuid() != 0)
        QSKIP("needs root to mount a tmpfs with few inodes for the home");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    KTmpfsMount small;
    QVERIFY(small.prepare(dir));
    const QString mountPoint = small.path();
    if (!small.mount("size=8m,nr_inodes=200,mode=0700"))
        QSKIP(qPrintable(QStringLiteral("cannot mount a tmpfs here: %1").arg(small.errorText())));
    const QString home = mountPoint + QStringLiteral("/home");
    QVERIFY(initHome(home));
    // Every inode left goes to empty files beside the home.
    const QString filler = mountPoint + QStringLiteral("/filler");
    QVERIFY(QDir().mkpath(filler));
    int made = 0;
    for (; made < 1000; ++made) {
        const QByteArray name = QFile::encodeName(filler + QStringLiteral("/%1").arg(made));
        const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            QCOMPARE(errno, ENOSPC);
            break;
        }
        ::close(fd);
    }
    QVERIFY2(made < 1000, "the file system ran out of inodes");

    const ToolResult run =
        runTool(home, {QStringLiteral("run"), QStringLiteral("--run-for"), QStringLiteral("2")});
    QVERIFY2(run.finished && !run.crashed, qPrintable(describe(run)));
    QVERIFY2(run.exitCode == 1, qPrintable(describe(run)));
    QVERIFY2(run.err.contains("project 60: cannot take the request lock: cannot create the lock"),
             qPrintable(describe(run)));
    QVERIFY2(run.err.contains("No space left on device"), qPrintable(describe(run)));
    QVERIFY2(!run.out.contains("another process holds the request lock"),
             qPrintable(describe(run)));
}

void tst_HostLocalFaults::lostHomeStopsTheHost_data()
{
    QTest::addColumn<QString>("loss");
    QTest::addColumn<QString>("named");
    // Files the host writes on may bring the home's path back as a new folder.
    QTest::newRow("home removed") << QStringLiteral("home removed")
                                  << QStringLiteral(
                                         "home \\S+ was (removed|replaced); stopping the host");
    QTest::newRow("store file removed")
        << QStringLiteral("store file removed")
        << QStringLiteral("data\\.mdb was removed while the store was open; stopping the host");
    QTest::newRow("store file replaced")
        << QStringLiteral("store file replaced")
        << QStringLiteral("data\\.mdb was replaced while the store was open; stopping the host");
}

void tst_HostLocalFaults::lostHomeStopsTheHost()
{
    QFETCH(QString, loss);
    QFETCH(QString, named);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString home = dir.filePath(QStringLiteral("home"));
    QVERIFY(initHome(home));
    QProcess host;
    host.start(hostBinary(), {QStringLiteral("--home"), home, QStringLiteral("run"),
                              QStringLiteral("--run-for"), QStringLiteral("60")});
    QVERIFY(host.waitForStarted(10000));
    QByteArray out;
    QTRY_VERIFY_WITH_TIMEOUT((out += host.readAllStandardOutput()).contains("stored configuration"),
                             15000);

    const QString dataFile = home + QStringLiteral("/kcc/data.mdb");
    if (loss == QLatin1String("home removed")) {
        // Out of the host's way in one step, then removed.
        const QString gone = dir.filePath(QStringLiteral("gone"));
        QVERIFY(::rename(QFile::encodeName(home).constData(),
                         QFile::encodeName(gone).constData()) == 0);
        QVERIFY(QDir(gone).removeRecursively());
    } else if (loss == QLatin1String("store file removed")) {
        QVERIFY(QFile::remove(dataFile));
    } else {
        const QString copy = dataFile + QStringLiteral(".copy");
        QVERIFY(QFile::copy(dataFile, copy));
        QVERIFY(::rename(QFile::encodeName(copy).constData(),
                         QFile::encodeName(dataFile).constData()) == 0);
    }
    QTRY_VERIFY_WITH_TIMEOUT(host.state() == QProcess::NotRunning, 10000);
    out += host.readAllStandardOutput();
    const QByteArray err = host.readAllStandardError();
    QCOMPARE(host.exitStatus(), QProcess::NormalExit);
    QVERIFY2(host.exitCode() == 1, err.constData());
    QVERIFY2(QString::fromUtf8(err).contains(QRegularExpression(named)), err.constData());
    QVERIFY2(out.contains("host stopped"), out.constData());
}

QTEST_GUILESS_MAIN(tst_HostLocalFaults)
#include "tst_hostlocalfaults.moc"
