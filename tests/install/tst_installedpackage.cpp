// The installed package as a user gets it: `cmake --install` into a prefix that is then
// moved elsewhere, the installed tools run from there without LD_LIBRARY_PATH (init, run
// against the installed kpellix-server, dump), a host project compiled with nothing
// but pkg-config's flags, and the examples built against the package.
#include "kserverprocess.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

namespace {

// Outcome of one child process: runProgram fills it and describe turns it into the text of a
// failed check.
struct Run
{
    // Stays -1 unless the program ends normally, so a check for 0 also rejects a failed start, a
    // time-out and a crash.
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs a program to its end (at most `timeoutMs`).
Run runProgram(const QString& program, const QStringList& args, int timeoutMs = 120000,
               const QString& workDir = QString())
{
    QProcess process;
    if (!workDir.isEmpty()) {
        process.setWorkingDirectory(workDir);
    }
    process.start(program, args);
    Run run;
    // A program that could not start has written nothing itself, so QProcess's own error text
    // takes the place of its error output.
    if (!process.waitForStarted(10000)) {
        run.err = process.errorString().toUtf8();
        return run;
    }
    // On a time-out the process is killed and waited for once more, so that it is gone before the
    // QProcess object is destroyed and whatever it wrote until then can still be read below. A
    // crash takes neither branch, because its exit code has no meaning.
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(5000);
    } else if (process.exitStatus() == QProcess::NormalExit) {
        run.exitCode = process.exitCode();
    }
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

QString describe(const Run& run)
{
    // The two outputs go in through one call with two arguments. Chained calls would scan the
    // first output for placeholders again: a program printing "50%3" would get its error output
    // inserted there.
    return QStringLiteral("exit %1\n%2\n%3")
        .arg(run.exitCode)
        .arg(QString::fromUtf8(run.out), QString::fromUtf8(run.err));
}

}  // namespace

// Qt Test runs the slots in the order declared here, and they build on each other. initTestCase
// leaves the moved prefix that the other tests work on, and minimalHostRefusesUnusableHome starts
// a program that examplesBuildAndMinimalHostPrintsPublishedValue has compiled. New tests that need
// the examples therefore belong after that one.
class TestInstalledPackage : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void relativeRunPath_data();
    void relativeRunPath();
    void runtimeExportsItsApiOnly();
    void runtimeExportsNoInternal_data();
    void runtimeExportsNoInternal();
    void installedHostSyncsWithoutLibraryPath();
    void pkgConfigConsumer();
    void examplesBuildAndMinimalHostPrintsPublishedValue();
    void minimalHostRefusesUnusableHome_data();
    void minimalHostRefusesUnusableHome();

private:
    QString bin(const QString& name) const
    {
        return m_prefix + QStringLiteral("/" KPELLIX_INSTALL_TOOLS_DIR "/") + name;
    }
    // The demangled names of the symbols the installed libkhost.so exports.
    QStringList runtimeExports();

    // Holds the installation, the host homes and the builds of all tests, and removes them when
    // the test object is destroyed. Tests share it, so each picks its own name inside it.
    QTemporaryDir m_dir;
    // Set once, in initTestCase, to the place after the move. The folder given to the install step
    // no longer exists by the time a test runs.
    QString m_prefix;
};

void TestInstalledPackage::initTestCase()
{
    // A failed check in this function makes Qt Test skip all the tests, so none of them runs
    // against a missing or half-made prefix.
    QVERIFY(m_dir.isValid());
    // Everything below must find its libraries on its own.
    qunsetenv("LD_LIBRARY_PATH");
    // Child processes inherit this environment, so removing the variables here reaches every
    // program started later.
    qunsetenv("KPELLIX_LIBRARY");
    const QString installedAt = m_dir.filePath(QStringLiteral("staging"));
    // `cmake --install` only copies what the build tree already holds; it does not build, so the
    // targets must be up to date before this test runs.
    const Run install = runProgram(QStringLiteral(KPELLIX_CMAKE_COMMAND),
                                   {QStringLiteral("--install"), QStringLiteral(KPELLIX_BUILD_DIR),
                                    QStringLiteral("--prefix"), installedAt});
    QVERIFY2(install.exitCode == 0, qPrintable(describe(install)));
    // A relocatable prefix works wherever it is unpacked.
    m_prefix = m_dir.filePath(QStringLiteral("moved/prefix"));
    // QDir::rename does not create missing parent folders, so "moved" has to exist first, while
    // "moved/prefix" must not.
    QVERIFY(QDir().mkpath(m_dir.filePath(QStringLiteral("moved"))));
    // After the rename nothing is left at the staging path, so an installed file that still refers
    // to it fails in the tests below instead of finding its target by luck.
    QVERIFY(QDir().rename(installedAt, m_prefix));
    // The installed server is the one the server fixture starts.
    qputenv("KPELLIX_BIN_DIR",
            QFile::encodeName(m_prefix + QStringLiteral("/" KPELLIX_INSTALL_TOOLS_DIR)));
}

void TestInstalledPackage::cleanupTestCase()
{
    // Points later users of the variable in this process at the build tree, since the prefix
    // disappears together with m_dir. The value is fixed; it is not the one found at the start.
    qputenv("KPELLIX_BIN_DIR", QByteArray(KPELLIX_BUILD_DIR "/bin"));
}

// Each row pairs a file, relative to the prefix, with the run path it must carry. $ORIGIN is
// expanded by the dynamic loader at load time to the folder of the file itself, which is what lets
// the prefix move.
void TestInstalledPackage::relativeRunPath_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("runPath");
    // Programs reach the library folder from theirs (bin/ -> ../lib; the Qt 6 build's
    // libexec/kpellix-qt6/ -> ../../lib), the network module from its private folder.
    QTest::newRow("kpellix-host") << KPELLIX_INSTALL_TOOLS_DIR "/kpellix-host"
                                  << "$ORIGIN/" KPELLIX_TOOLS_TO_LIBDIR;
    QTest::newRow("kpellix-server") << KPELLIX_INSTALL_TOOLS_DIR "/kpellix-server"
                                    << "$ORIGIN/" KPELLIX_TOOLS_TO_LIBDIR;
    // Both libraries lie in lib/, so their own folder is enough for them to find each other.
    QTest::newRow("libkpellix.so") << "lib/" KPELLIX_TEST_LIBRARY_FILE << "$ORIGIN";
    QTest::newRow("libkhost.so") << "lib/" KPELLIX_TEST_RUNTIME_FILE << "$ORIGIN";
    QTest::newRow("libnetmod.so") << KPELLIX_INSTALL_PLUGIN_DIR "/libnetmod.so"
                                  << "$ORIGIN/..";
}

void TestInstalledPackage::relativeRunPath()
{
    QFETCH(QString, file);
    QFETCH(QString, runPath);
    const Run dynamic = runProgram(QStringLiteral("readelf"),
                                   {QStringLiteral("-d"), m_prefix + QLatin1Char('/') + file});
    QVERIFY2(dynamic.exitCode == 0, qPrintable(describe(dynamic)));
    // readelf prints the entry unexpanded, so the text is compared literally. The brackets make
    // the match exact: with "$ORIGIN" expected, "[$ORIGIN:/other]" does not contain "[$ORIGIN]"
    // and fails. An entry of the older RPATH kind fails too.
    QVERIFY2(
        dynamic.out.contains(
            QStringLiteral("(RUNPATH)            Library runpath: [%1]").arg(runPath).toUtf8()),
        dynamic.out.constData());
    // No path of the build tree is left in the installed file.
    QVERIFY(!dynamic.out.contains(KPELLIX_BUILD_DIR));
}

// Starts nm anew on every call and returns an empty list if it fails. Callers must reject an empty
// list first, or a search for unwanted symbols would pass just because nothing was read.
QStringList TestInstalledPackage::runtimeExports()
{
    // -D reads the dynamic symbol table, --defined-only leaves out what the library merely
    // imports, such as Qt's functions, and -C demangles the names the tests compare.
    const Run nm =
        runProgram(QStringLiteral("nm"),
                   {QStringLiteral("-D"), QStringLiteral("--defined-only"), QStringLiteral("-C"),
                    m_prefix + QStringLiteral("/lib/" KPELLIX_TEST_RUNTIME_FILE)});
    if (nm.exitCode != 0) {
        qWarning("%s", qPrintable(describe(nm)));
        return {};
    }
    QStringList names;
    // "<address> <type> <name>"; the name may hold spaces.
    for (const QByteArray& line : nm.out.split('\n')) {
        // For "0000000000012340 T khost::HostRuntime::open(QString const&)" the first two fields
        // have 16 and 1 characters; with the two blanks the name starts at 19, and mid(19) keeps
        // the blank inside the argument list.
        const QList<QByteArray> fields = line.split(' ');
        // The output ends with a newline, so the last piece of the split is empty and has one
        // field; it is dropped here.
        if (fields.size() >= 3) {
            names.append(
                QString::fromUtf8(line.mid(fields.at(0).size() + fields.at(1).size() + 2)));
        }
    }
    return names;
}

// libkhost.so exports what its installed headers declare (the host API and HostRuntime,
// HostConfig, the reading API), all in their namespaces, and nothing else but what the
// toolchain adds.
void TestInstalledPackage::runtimeExportsItsApiOnly()
{
    const QStringList names = runtimeExports();
    QVERIFY(!names.isEmpty());
    const QStringList namespaces{QStringLiteral("khost::"), QStringLiteral("runlib::"),
                                 QStringLiteral("applib::"), QStringLiteral("cfgsvc::"),
                                 QStringLiteral("hostapi::")};
    const QStringList toolchain{QStringLiteral("_init"), QStringLiteral("_fini"),
                                QStringLiteral("_edata"), QStringLiteral("_end"),
                                QStringLiteral("__bss_start")};
    // What the compiler emits for a class: its type information, tables and thunks.
    const QStringList classParts{
        QStringLiteral("typeinfo for "),         QStringLiteral("typeinfo name for "),
        QStringLiteral("vtable for "),           QStringLiteral("VTT for "),
        QStringLiteral("non-virtual thunk to "), QStringLiteral("virtual thunk to "),
        QStringLiteral("guard variable for ")};
    // Stray symbols are collected rather than failing at the first, so one run reports the
    // complete list.
    QStringList outside;
    for (const QString& name : names) {
        if (toolchain.contains(name)) {
            continue;
        }
        // At most one prefix is removed: "vtable for khost::X" is judged as "khost::X". The
        // unchanged name is kept for the report.
        QString symbol = name;
        for (const QString& part : classParts) {
            if (symbol.startsWith(part)) {
                symbol = symbol.mid(part.size());
                break;
            }
        }
        // The namespace has to lead the symbol. A name that only mentions it, such as
        // "QList<khost::X>::append", counts as outside the API.
        const bool inApi =
            std::any_of(namespaces.cbegin(), namespaces.cend(),
                        [&symbol](const QString& ns) { return symbol.startsWith(ns); });
        if (!inApi) {
            outside.append(name);
        }
    }
    QVERIFY2(outside.isEmpty(), qPrintable(outside.join(QLatin1Char('\n'))));
    // The API a host and the library use is there, Qt's meta objects included.
    for (const char* expected :
         {"khost::HostRuntime::open(QString const&)", "khost::HostRuntime::currentConfig()",
          "khost::HostRuntime::readStore(QString const&, QMap<QString, QVariant>&) const",
          "khost::KConfigReader::KConfigReader(long long)",
          "khost::KConfigWatcher::staticMetaObject", "applib::KCoreApplication::staticMetaObject",
          "runlib::kcc::service()",
          "cfgsvc::functionalConfig(QString const&, cfgsvc::FunctionalOptions const&)",
          "hostapi::KHostRegistry::services()", "typeinfo for applib::KIFilterManager"}) {
        // The whole demangled text is compared, so a changed parameter type or a lost const fails
        // here just like a missing function.
        QVERIFY2(names.contains(QString::fromLatin1(expected)), expected);
    }
}

void TestInstalledPackage::runtimeExportsNoInternal_data()
{
    QTest::addColumn<QString>("internal");
    for (const char* name :
         {"KccStore", "KccEnvironment", "KccWriteQueue", "KccValueCodec", "KccStoreCheck",
          "KIniDocument", "KLogSink", "KDcInfoCImpl", "KDomainMgrImpl", "KFilterManagerImpl",
          "KOrlixImpl", "KPellixSharedDataImpl", "HostRuntime::State", "khost::files::"}) {
        QTest::newRow(name) << QString::fromLatin1(name);
    }
}

// Complements runtimeExportsItsApiOnly, which accepts anything that starts with an API namespace:
// an internal class inside khost:: would pass there and is caught here.
void TestInstalledPackage::runtimeExportsNoInternal()
{
    QFETCH(QString, internal);
    const QStringList names = runtimeExports();
    QVERIFY(!names.isEmpty());
    // filter() matches a substring, so the name is also found in type information, in thunks and
    // in the argument list of another function.
    const QStringList found = names.filter(internal);
    QVERIFY2(found.isEmpty(), qPrintable(found.join(QLatin1Char('\n'))));
}

void TestInstalledPackage::installedHostSyncsWithoutLibraryPath()
{
    const Run version =
        runProgram(bin(QStringLiteral("kpellix-host")), {QStringLiteral("--version")});
    QVERIFY2(version.exitCode == 0, qPrintable(describe(version)));
    // Compares the exact bytes, so an additional line of output, such as a loader message on
    // standard output, fails as well.
    QCOMPARE(version.out, QByteArray("kpellix-host 2.0.0\n"));

    KServerProcess server;
    QVERIFY(server.addSampleVersions(60, {1}));
    QVERIFY(server.start(false));
    // Makes sure the fixture took the server from the moved prefix through KPELLIX_BIN_DIR;
    // otherwise the test could pass with the one in the build tree.
    QVERIFY(KServerProcess::binary(QStringLiteral("kpellix-server")).startsWith(m_prefix));

    const QString home = m_dir.filePath(QStringLiteral("home"));
    // init prepares the home that run and dump then use, so it comes first. With an interval of
    // 3600 seconds no scheduled request falls into the short run below, and the stored version can
    // only come from the start-up request.
    const Run init =
        runProgram(bin(QStringLiteral("kpellix-host")),
                   {QStringLiteral("--home"), home, QStringLiteral("init"),
                    QStringLiteral("--server"), server.baseUrl(), QStringLiteral("--project"),
                    QStringLiteral("60"), QStringLiteral("--interval"), QStringLiteral("3600")});
    QVERIFY2(init.exitCode == 0, qPrintable(describe(init)));

    // The host loads the installed libkpellix.so from the library folder and the network
    // module from its private folder below it; the start-up request stores version 1.
    QProcess host;
    // With both channels merged, the expected line and any "cannot load" message end up in the
    // same text, whichever stream they are written to.
    host.setProcessChannelMode(QProcess::MergedChannels);
    host.start(bin(QStringLiteral("kpellix-host")),
               {QStringLiteral("--home"), home, QStringLiteral("run"), QStringLiteral("--run-for"),
                QStringLiteral("60")});
    QVERIFY(host.waitForStarted(10000));
    QString output;
    // The macro evaluates the expression again on each try. readAll() hands out only what is new,
    // so the pieces are joined in `output`; the line may arrive split over two reads.
    QTRY_VERIFY2_WITH_TIMEOUT(
        (output += QString::fromUtf8(host.readAll()))
            .contains(QStringLiteral("StartupRequest workflow ended (Completion)")),
        qPrintable(output), 30000);
    QVERIFY2(output.contains(QStringLiteral("cannot load")) == false, qPrintable(output));
    host.terminate();
    // The host has to be gone before dump opens the same home, so that its writes are finished.
    QVERIFY(host.waitForFinished(10000));
    QCOMPARE(host.exitCode(), 0);

    const Run dump =
        runProgram(bin(QStringLiteral("kpellix-host")),
                   {QStringLiteral("--home"), home, QStringLiteral("dump"), QStringLiteral("60")});
    QVERIFY2(dump.exitCode == 0, qPrintable(describe(dump)));
    // Output that is not JSON gives an empty object and then an empty string, so the comparison
    // fails without a separate parse check. The version is stored as text, hence "1" and not a
    // number.
    const QJsonObject data =
        QJsonDocument::fromJson(dump.out).object().value(QStringLiteral("data")).toObject();
    QCOMPARE(data.value(QStringLiteral("config/ver")).toString(), QStringLiteral("1"));
}

void TestInstalledPackage::pkgConfigConsumer()
{
    // pkg-config searches this path before its default folders, so a copy installed on the system
    // does not win over the moved prefix.
    qputenv("PKG_CONFIG_PATH", QFile::encodeName(m_prefix + QStringLiteral("/lib/pkgconfig")));
    for (const QString& module : {QStringLiteral("kpellix" KPELLIX_NAME_SUFFIX),
                                  QStringLiteral("khost" KPELLIX_NAME_SUFFIX)}) {
        const Run modversion =
            runProgram(QStringLiteral("pkg-config"), {QStringLiteral("--modversion"), module});
        QVERIFY2(modversion.exitCode == 0, qPrintable(describe(modversion)));
        QCOMPARE(modversion.out.trimmed(), QByteArray("2.0.0"));
    }
    const Run flags = runProgram(QStringLiteral("pkg-config"),
                                 {QStringLiteral("--cflags"), QStringLiteral("--libs"),
                                  QStringLiteral("khost" KPELLIX_NAME_SUFFIX),
                                  QStringLiteral("kpellix" KPELLIX_NAME_SUFFIX)});
    QVERIFY2(flags.exitCode == 0, qPrintable(describe(flags)));
    // The moved prefix, found from the .pc file's own place.
    QVERIFY2(flags.out.contains(QFile::encodeName(m_prefix)), flags.out.constData());

    const QString program = m_dir.filePath(QStringLiteral("consumer_pc"));
    // No shell splits the output, so it is cut at blanks here; this relies on no single flag, the
    // prefix path included, containing one. simplified() also removes the trailing newline.
    QStringList args =
        QString::fromUtf8(flags.out).simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // The two prepends run in reverse order and give "-std=c++17 main.cpp <flags>". The source has
    // to stand before the libraries, because a linker that works from left to right may drop a
    // library nothing has asked for yet.
    args.prepend(QStringLiteral(KPELLIX_SOURCE_DIR "/tests/install/consumer/main.cpp"));
    args.prepend(QStringLiteral("-std=c++17"));
    // The flags only help the linker. At run time the program needs this run path to find the
    // shared libraries, since LD_LIBRARY_PATH was removed in initTestCase.
    args << QStringLiteral("-o") << program
         << QStringLiteral("-Wl,-rpath,") + m_prefix + QStringLiteral("/lib");
    const QString sanitizers = QStringLiteral(KPELLIX_CONSUMER_FLAGS);
    if (!sanitizers.isEmpty()) {
        args << sanitizers.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    }
    const Run compile = runProgram(QStringLiteral(KPELLIX_CXX_COMPILER), args);
    QVERIFY2(compile.exitCode == 0, qPrintable(describe(compile)));

    // The consumer takes the home first and the library to load second. It prints its line only
    // after it has started and deleted the manager, so the text check below shows that it got to
    // the end.
    const Run consumer =
        runProgram(program, {m_dir.filePath(QStringLiteral("consumer_home")),
                             m_prefix + QStringLiteral("/lib/" KPELLIX_TEST_LIBRARY_FILE)});
    QVERIFY2(consumer.exitCode == 0, qPrintable(describe(consumer)));
    QVERIFY(consumer.out.contains("consumer ran against the installed package"));
}

void TestInstalledPackage::examplesBuildAndMinimalHostPrintsPublishedValue()
{
    // minimalHostRefusesUnusableHome looks for its program under this same folder name; change
    // both together.
    const QString build = m_dir.filePath(QStringLiteral("examples"));
    const QString flags = QStringLiteral(KPELLIX_CONSUMER_FLAGS);
    const Run configure = runProgram(
        QStringLiteral(KPELLIX_CMAKE_COMMAND),
        {QStringLiteral("-S"), QStringLiteral(KPELLIX_SOURCE_DIR "/examples"), QStringLiteral("-B"),
         build, QStringLiteral("-G"), QStringLiteral(KPELLIX_CMAKE_GENERATOR),
         QStringLiteral("-DCMAKE_PREFIX_PATH=") + m_prefix,
         QStringLiteral("-DKPELLIX_QT_MAJOR=" KPELLIX_QT_MAJOR),
         QStringLiteral("-DCMAKE_CXX_FLAGS=") + flags,
         QStringLiteral("-DCMAKE_EXE_LINKER_FLAGS=") + flags});
    QVERIFY2(configure.exitCode == 0, qPrintable(describe(configure)));
    const Run compile =
        runProgram(QStringLiteral(KPELLIX_CMAKE_COMMAND), {QStringLiteral("--build"), build});
    QVERIFY2(compile.exitCode == 0, qPrintable(describe(compile)));
    // Only the push host is looked for here, early and with a clear failure; the minimal host is
    // proven by being started below.
    QVERIFY(QFileInfo::exists(build + QStringLiteral("/push-host/push-host")));

    // Version 3 of the sample names the theme "auto"; version 4 makes it "off".
    KServerProcess server;
    // Publishing 1 to 3 makes the next publish return 4 and the one after it 5, which the checks
    // below rely on.
    QVERIFY(server.addSampleVersions(60, {1, 2, 3}));
    QVERIFY(server.start(true));
    const QString home = m_dir.filePath(QStringLiteral("example_home"));
    // A one-second interval: the host asks again every second, without push.
    const Run init =
        runProgram(bin(QStringLiteral("kpellix-host")),
                   {QStringLiteral("--home"), home, QStringLiteral("init"),
                    QStringLiteral("--server"), server.baseUrl(), QStringLiteral("--project"),
                    QStringLiteral("60"), QStringLiteral("--interval"), QStringLiteral("1")});
    QVERIFY2(init.exitCode == 0, qPrintable(describe(init)));

    QProcess host;
    host.setProcessChannelMode(QProcess::MergedChannels);
    host.start(build + QStringLiteral("/minimal-host/minimal-host"),
               {home, QStringLiteral("60"), QStringLiteral("feature.theme")});
    QVERIFY(host.waitForStarted(10000));
    QString output;
    // Compares whole lines, so the text inside a longer line does not count. The output is never
    // cleared: a line once seen stays found, and the start of the output can still be checked
    // afterwards.
    const auto printed = [&host, &output](const QString& line) {
        output += QString::fromUtf8(host.readAll());
        return output.split(QLatin1Char('\n')).contains(line);
    };
    QTRY_VERIFY2_WITH_TIMEOUT(printed(QStringLiteral("feature.theme = auto")), qPrintable(output),
                              30000);
    // The host must report the empty store before the first download. As the channels are merged,
    // nothing else may be printed ahead of that line, not even on standard error.
    QVERIFY(output.startsWith(QStringLiteral("feature.theme = (not set)\n")));

    QFile fourth(QStringLiteral(KPELLIX_SOURCE_DIR "/examples/sample/60/4.json.example"));
    QVERIFY(fourth.open(QIODevice::ReadOnly));
    QCOMPARE(server.publish(fourth.readAll()), qint64(4));
    QTRY_VERIFY2_WITH_TIMEOUT(printed(QStringLiteral("feature.theme = off")), qPrintable(output),
                              30000);
    host.terminate();
    QVERIFY(host.waitForFinished(10000));

    // The push host on a home that asks only hourly: version 5 reaches it through the
    // push stream alone.
    const QString pushHome = m_dir.filePath(QStringLiteral("push_home"));
    // A fresh home, so the start-up request fetches version 4 and the push host first reports
    // "off".
    const Run pushInit =
        runProgram(bin(QStringLiteral("kpellix-host")),
                   {QStringLiteral("--home"), pushHome, QStringLiteral("init"),
                    QStringLiteral("--server"), server.baseUrl(), QStringLiteral("--project"),
                    QStringLiteral("60"), QStringLiteral("--interval"), QStringLiteral("3600")});
    QVERIFY2(pushInit.exitCode == 0, qPrintable(describe(pushInit)));
    QProcess pushHost;
    pushHost.setProcessChannelMode(QProcess::MergedChannels);
    pushHost.start(build + QStringLiteral("/push-host/push-host"),
                   {pushHome, server.baseUrl() + QStringLiteral("/api/v4/push?pids=60"),
                    QStringLiteral("60"), QStringLiteral("1001")});
    QVERIFY(pushHost.waitForStarted(10000));
    QString pushOutput;
    const auto pushPrinted = [&pushHost, &pushOutput](const QString& line) {
        pushOutput += QString::fromUtf8(pushHost.readAll());
        return pushOutput.split(QLatin1Char('\n')).contains(line);
    };
    QTRY_VERIFY2_WITH_TIMEOUT(pushPrinted(QStringLiteral("module 1001: off")),
                              qPrintable(pushOutput), 30000);
    // Version 5 may be published only once the stream is open. Sent earlier, its message could be
    // missed, and with an hourly interval no request would fetch it within the 30 seconds allowed
    // below.
    QTRY_VERIFY2_WITH_TIMEOUT(pushPrinted(QStringLiteral("push stream subscribed")),
                              qPrintable(pushOutput), 30000);
    // Built from version 3, which holds "auto". "dim" differs from the values of versions 3 and 4,
    // so the line awaited below can only come from version 5; if the replacement found nothing,
    // that wait would time out.
    QByteArray fifth = KServerProcess::sampleSource(3);
    fifth.replace("\"auto\"", "\"dim\"");
    QCOMPARE(server.publish(fifth), qint64(5));
    QTRY_VERIFY2_WITH_TIMEOUT(pushPrinted(QStringLiteral("module 1001: dim")),
                              qPrintable(pushOutput), 30000);
    // Shows that the host received the message itself, in addition to ending up with the new
    // value.
    QVERIFY(pushOutput.contains(QStringLiteral("push message: ")));
    pushHost.terminate();
    QVERIFY(pushHost.waitForFinished(10000));
}

void TestInstalledPackage::minimalHostRefusesUnusableHome_data()
{
    QTest::addColumn<QString>("file");
    // The file that stands where a folder of the home should be.
    QTest::newRow("home is a file") << QString();
    QTest::newRow("store folder is a file") << QStringLiteral("kcc");
}

// A home the runtime cannot open a store in is visible to the host through the runtime:
// the example checks it and ends with the runtime's reason instead of running without a
// store.
void TestInstalledPackage::minimalHostRefusesUnusableHome()
{
    QFETCH(QString, file);
    const QString program = m_dir.filePath(QStringLiteral("examples/minimal-host/minimal-host"));
    // Fails with a plain reason when this test is selected alone or when the example build before
    // it failed.
    QVERIFY2(QFileInfo::exists(program), "the examples were not built");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString home = dir.filePath(QStringLiteral("home"));
    // The home is created only when the blocking file goes inside it. In the other row the path
    // must stay free, because a file cannot be opened for writing where a folder stands.
    if (!file.isEmpty()) {
        QVERIFY(QDir().mkpath(home));
    }
    // An empty name puts the file at <dir>/home itself; "kcc" puts it at <dir>/home/kcc.
    QFile blocker(file.isEmpty() ? home : home + QLatin1Char('/') + file);
    // Opening for writing is enough to create the empty file.
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    const Run run =
        runProgram(program, {home, QStringLiteral("60"), QStringLiteral("feature.theme")}, 30000);
    // Exactly 1 is required. A host that kept running without a store would be killed after 30
    // seconds and leave -1, as would a crash.
    QVERIFY2(run.exitCode == 1, qPrintable(describe(run)));
    QVERIFY2(run.err.contains("minimal-host: cannot use the host home " + home.toUtf8() + ": "),
             qPrintable(describe(run)));
    // In a normal run the host begins by printing the value of the key, so empty output shows that
    // it gave up before reading anything.
    QVERIFY2(run.out.isEmpty(), qPrintable(describe(run)));
}

// Runs the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestInstalledPackage)
#include "tst_installedpackage.moc"
