// The files kpellix-host writes in its home are never written through a symbolic link:
// with one planted in place of a file, the target keeps its content and mode, a line
// says why the write was skipped, and the host still runs. A home that group or others
// may write to is named in a warning. What the host writes there names its errors
// plainly: credentials of URLs are masked, network errors in the log carry libcurl's words.
#include <QtTest>

#include "khosttoolprocess.h"
#include "kserverprocess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>

#include <sys/stat.h>

namespace {

using ToolResult = khosttool::Result;

khosttool::Result runTool(const QString& home, const QStringList& args)
{
    return khosttool::run(home, args);
}

// describe() is khosttool's, found through its argument.

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

mode_t modeOf(const QString& path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

}  // namespace

class tst_HostHomeFiles : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void symlinkIsNotFollowed_data();
    void symlinkIsNotFollowed();
    void homeWritableByOthersIsNamed();
    void urlCredentialsAreRedacted();
    void networkErrorsAreNamed();

private:
    KServerProcess m_server;
};

void tst_HostHomeFiles::initTestCase()
{
    QVERIFY(m_server.addSampleVersions(60, {1}));
    QVERIFY(m_server.start(false));
}

void tst_HostHomeFiles::symlinkIsNotFollowed_data()
{
    QTest::addColumn<QString>("file");       // relative to the home
    QTest::addColumn<QString>("refusal");    // where the refusal is named: stderr or log
    QTest::addColumn<bool>("storeRefused");  // the command fails (exit 1)
    QTest::newRow("library log") << QStringLiteral("logs/kpellix.log") << QStringLiteral("stderr")
                                 << false;
    QTest::newRow("events") << QStringLiteral("events.jsonl") << QStringLiteral("log") << false;
    QTest::newRow("plug-in settings")
        << QStringLiteral("config/kpellix-plugins.ini") << QString() << false;
    QTest::newRow("store data file")
        << QStringLiteral("kcc/data.mdb") << QStringLiteral("stderr") << true;
    QTest::newRow("store lock file")
        << QStringLiteral("kcc/lock.mdb") << QStringLiteral("stderr") << true;
}

void tst_HostHomeFiles::symlinkIsNotFollowed()
{
    QFETCH(QString, file);
    QFETCH(QString, refusal);
    QFETCH(bool, storeRefused);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString home = dir.filePath(QStringLiteral("home"));
    const ToolResult init =
        runTool(home, {QStringLiteral("init"), QStringLiteral("--server"), m_server.baseUrl(),
                       QStringLiteral("--project"), QStringLiteral("60"),
                       QStringLiteral("--interval"), QStringLiteral("3600")});
    QVERIFY2(init.exitCode == 0, qPrintable(describe(init)));

    // Another user's file the link points at, readable by all.
    const QString victim = dir.filePath(QStringLiteral("victim"));
    {
        QFile target(victim);
        QVERIFY(target.open(QIODevice::WriteOnly));
        target.write("precious\n");
    }
    QVERIFY(::chmod(QFile::encodeName(victim).constData(), 0644) == 0);
    const QString linkPath = home + QLatin1Char('/') + file;
    QFile::remove(linkPath);
    QVERIFY(QFile::link(victim, linkPath));

    const ToolResult run =
        runTool(home, {QStringLiteral("run"), QStringLiteral("--run-for"), QStringLiteral("2")});
    QVERIFY2(run.finished && !run.crashed, qPrintable(describe(run)));
    QCOMPARE(readFile(victim), QByteArray("precious\n"));
    QCOMPARE(modeOf(victim), mode_t(0644));
    QVERIFY2(QFileInfo(linkPath).isSymLink() || !storeRefused,
             "the link is left for the user to see");

    const QByteArray log = readFile(home + QStringLiteral("/logs/kpellix.log"));
    if (storeRefused) {
        QVERIFY2(run.exitCode == 1, qPrintable(describe(run)));
        QVERIFY2(run.err.contains("is a symbolic link"), qPrintable(describe(run)));
        return;
    }
    QVERIFY2(run.exitCode == 0, qPrintable(describe(run)));
    QVERIFY2(run.out.contains("StartupRequest workflow ended"), qPrintable(describe(run)));
    if (refusal == QLatin1String("stderr")) {
        QVERIFY2(run.err.contains("refusing to write the log"), qPrintable(describe(run)));
        QCOMPARE(run.err.count("refusing to write the log"), 1);
    } else if (refusal == QLatin1String("log")) {
        QVERIFY2(log.contains("refusing to write the events file"), log.right(2000).constData());
        QCOMPARE(log.count("refusing to write the events file"), 1);
    }
}

void tst_HostHomeFiles::homeWritableByOthersIsNamed()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString home = dir.filePath(QStringLiteral("home"));
    ToolResult first = runTool(home, {QStringLiteral("init"), QStringLiteral("--server"),
                                      QStringLiteral("http://127.0.0.1:1"),
                                      QStringLiteral("--project"), QStringLiteral("60")});
    QVERIFY2(first.exitCode == 0, qPrintable(describe(first)));
    QVERIFY2(!first.err.contains("can be written by group or others"), qPrintable(describe(first)));
    QVERIFY(::chmod(QFile::encodeName(home).constData(), 0777) == 0);
    const ToolResult second = runTool(home, {QStringLiteral("status")});
    QVERIFY2(second.exitCode == 0, qPrintable(describe(second)));
    QVERIFY2(second.err.contains("can be written by group or others (mode 0777)"),
             qPrintable(describe(second)));
}

void tst_HostHomeFiles::urlCredentialsAreRedacted()
{
    // A service whose probe answers name download URLs with user information.
    int port = 0;
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    KServerProcess server;
    QVERIFY(server.addSampleVersions(60, {1}));
    const QString base = QStringLiteral("http://kpxuser:s3cr3tpass@127.0.0.1:%1").arg(port);
    QVERIFY(server.start(false, {QStringLiteral("--port"), QString::number(port),
                                 QStringLiteral("--base-url"), base}));
    QCOMPARE(server.port(), port);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString home = dir.filePath(QStringLiteral("home"));
    const ToolResult init =
        runTool(home, {QStringLiteral("init"), QStringLiteral("--server"), server.baseUrl(),
                       QStringLiteral("--project"), QStringLiteral("60"),
                       QStringLiteral("--interval"), QStringLiteral("3600")});
    QVERIFY2(init.exitCode == 0, qPrintable(describe(init)));
    const ToolResult run = runTool(home, {QStringLiteral("run"), QStringLiteral("--run-for"),
                                          QStringLiteral("3"), QStringLiteral("--verbose")});
    QVERIFY2(run.exitCode == 0, qPrintable(describe(run)));
    // The download went through: the URL was used and reported.
    QVERIFY2(run.out.contains("stored configuration"), qPrintable(describe(run)));

    const QByteArray events = readFile(home + QStringLiteral("/events.jsonl"));
    const QByteArray log = readFile(home + QStringLiteral("/logs/kpellix.log"));
    for (const QByteArray* text : {&events, &log, &run.out, &run.err}) {
        QVERIFY2(!text->contains("s3cr3tpass"), text->constData());
        QVERIFY2(!text->contains("kpxuser"), text->constData());
    }
    QVERIFY2(events.contains(QStringLiteral("http://***@127.0.0.1:%1/").arg(port).toUtf8()),
             events.constData());
}

void tst_HostHomeFiles::networkErrorsAreNamed()
{
    // A port nothing listens on.
    int port = 0;
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString home = dir.filePath(QStringLiteral("home"));
    const ToolResult init =
        runTool(home, {QStringLiteral("init"), QStringLiteral("--server"),
                       QStringLiteral("http://127.0.0.1:%1").arg(port), QStringLiteral("--project"),
                       QStringLiteral("60"), QStringLiteral("--interval"), QStringLiteral("3600")});
    QVERIFY2(init.exitCode == 0, qPrintable(describe(init)));
    const ToolResult run =
        runTool(home, {QStringLiteral("run"), QStringLiteral("--run-for"), QStringLiteral("1")});
    QVERIFY2(run.exitCode == 0, qPrintable(describe(run)));
    const QByteArray log = readFile(home + QStringLiteral("/logs/kpellix.log"));
    QVERIFY2(log.contains("NetworkError 7: Couldn\x27t connect to server"),
             log.right(2000).constData());
    QVERIFY2(!log.contains("NetworkError 7\n"), log.right(2000).constData());
    const QByteArray events = readFile(home + QStringLiteral("/events.jsonl"));
    // The event keeps the error kind and the bare number; the words are for the log.
    QVERIFY2(events.contains("\"error\":\"NetworkError\",\"error_detail\":\"7\""),
             events.constData());
}

QTEST_GUILESS_MAIN(tst_HostHomeFiles)
#include "tst_hosthomefiles.moc"
