// kpellix-host run as a separate process: every bad invocation ends with its exit code
// (2 for usage, 1 for a failure) and one stderr line naming the problem; read-only
// commands never create a home; status shows local times with the time left.
#include <khost/hostruntime.h>
#include <kpellix/kpellixversion.h>
#include <runlib/kcc.h>
#include <runlib/kpluginssettings.h>
#include "khosttestruntime.h"

#include <QDateTime>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// What one run of the tool left behind. The default exitCode of -1 is kept when the process did
// not start, did not end in time or crashed, so a comparison with 0, 1 or 2 fails in those cases
// too.
struct ToolResult
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    // The text before the first newline, without the newline itself. It is empty when nothing was
    // written to stderr, so comparing it with an expected message also catches a silent failure.
    QString firstErrorLine() const
    {
        return QString::fromUtf8(err).section(QLatin1Char('\n'), 0, 0);
    }
};

// Runs the tool once and waits for its end. The home argument only sets the KPELLIX_HOME variable;
// a test that wants the --home option passes it in args itself. The binary is looked up under
// KPELLIX_BIN_DIR, which has to be set in the environment of the test.
ToolResult runTool(const QStringList& args, const QString& home = QString())
{
    QProcess tool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The default home must never be the user's real one.
    env.insert(QStringLiteral("KPELLIX_HOME"),
               home.isEmpty() ? QDir::tempPath() + "/no-default-home" : home);
    tool.setProcessEnvironment(env);
    tool.start(qEnvironmentVariable("KPELLIX_BIN_DIR") + QStringLiteral("/kpellix-host"), args);
    ToolResult result;
    // waitForFinished() is also false when the program could not be started. Both cases return the
    // untouched result, with exitCode -1 and no output, so a hanging tool costs at most about 25
    // seconds and then shows up as a wrong exit code.
    if (!tool.waitForFinished(20000)) {
        tool.kill();
        tool.waitForFinished(5000);
        return result;
    }
    // QProcess gives a meaningful exit code only after a normal exit, so a crash is mapped to -1
    // and cannot pass for one of the tool's own codes.
    result.exitCode = tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
    result.out = tool.readAllStandardOutput();
    result.err = tool.readAllStandardError();
    return result;
}

}  // namespace

// Qt Test runs the slots in the order they are declared here, and feeds each slot the rows of its
// _data partner. Many of them share the home made by initTestCase() and leave keys in it, so tests
// that compare a complete listing or a complete filter set make a home of their own.
class TestHostCli : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void badInvocation_data();
    void badInvocation();
    void bareInvocationPrintsUsageOnStderr();
    void versionAndHelp();
    void readOnlyCommandsNeverCreateAHome_data();
    void readOnlyCommandsNeverCreateAHome();
    void unknownSettingsKeyNeedsForce();
    void warnings_data();
    void warnings();
    void settingsListAndUnset();
    void setFilterChangesAndRemovesKeys();
    void dumpWithoutMasterSwitchOnlyWarns();
    void statusShowsLocalTimesAndNone();
    // Runs ahead of the last slot on purpose of its expectations: it wants no last workflow in the
    // shared home, and the last slot is the one that starts a host there and lets it run to its
    // end.
    void statusJson();
    void runForBelowAMillisecondStillQuits();

private:
    // Holds the shared home and is deleted together with the test object, so both stay available
    // to every slot.
    QTemporaryDir m_dir;
    QString m_home;  // an initialised home
};

// Runs once before the other slots. Only project 60 is named, which later rows rely on: 60 counts
// as served and 61 does not. If a check fails here, Qt Test does not run the remaining test slots.
void TestHostCli::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_home = m_dir.filePath(QStringLiteral("home"));
    const ToolResult init = runTool(
        {QStringLiteral("--home"), m_home, QStringLiteral("init"), QStringLiteral("--server"),
         QStringLiteral("http://127.0.0.1:9/"), QStringLiteral("--project"), QStringLiteral("60")});
    QVERIFY2(init.exitCode == 0, init.err.constData());
}

// Each row gives the arguments, the exit code and the exact first stderr line. Rows without --home
// run against a default home that nobody initialised here, yet expect the usage message, so the
// tool has to check its arguments before it complains about a missing home.
void TestHostCli::badInvocation_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    // The rows stream plain string literals into this column; Qt Test stores a const char* as a
    // QString, so the declared type matches.
    QTest::addColumn<QString>("firstLine");

    // Only an argument that equals this word as a whole is swapped in badInvocation(); the word
    // inside a longer argument would stay as it is.
    const QString home = QStringLiteral("HOME");  // replaced by the initialised home
    QTest::newRow("unknown command")
        << QStringList{"frobnicate"} << 2 << "kpellix-host: unknown command: frobnicate";
    QTest::newRow("unknown option")
        << QStringList{"--bogus", "status"} << 2 << "kpellix-host: unknown option: --bogus";
    QTest::newRow("option without value")
        << QStringList{"init", "--server"} << 2 << "kpellix-host: --server needs a value";
    QTest::newRow("home without value")
        << QStringList{"status", "--home"} << 2 << "kpellix-host: --home needs a value";
    QTest::newRow("flag with value")
        << QStringList{"run", "--verbose=yes"} << 2 << "kpellix-host: --verbose takes no value";
    QTest::newRow("option of another command") << QStringList{"status", "--push", "http://a/"} << 2
                                               << "kpellix-host: --push does not apply to status";
    QTest::newRow("init without server")
        << QStringList{"init", "--project", "60"} << 2 << "kpellix-host: init needs --server URL";
    QTest::newRow("init without project")
        << QStringList{"init", "--server", "http://127.0.0.1:8080"} << 2
        << "kpellix-host: init needs at least one --project ID";
    QTest::newRow("server not http")
        << QStringList{"init", "--server", "ftp://host/", "--project", "60"} << 2
        << "kpellix-host: --server must be an absolute http or https URL, got 'ftp://host/'";
    QTest::newRow("server relative")
        << QStringList{"init", "--server", "/api", "--project", "60"} << 2
        << "kpellix-host: --server must be an absolute http or https URL, got '/api'";
    QTest::newRow("project zero") << QStringList{"init", "--server", "http://a/", "--project", "0"}
                                  << 2
                                  << "kpellix-host: --project must be a positive integer, got '0'";
    // The value is joined with an equals sign, so that the leading minus belongs to the value and
    // cannot be taken for the start of another option.
    QTest::newRow("project negative")
        << QStringList{"init", "--server", "http://a/", "--project=-60"} << 2
        << "kpellix-host: --project must be a positive integer, got '-60'";
    QTest::newRow("project text") << QStringList{"init", "--server", "http://a/", "--project", "6x"}
                                  << 2
                                  << "kpellix-host: --project must be a positive integer, got '6x'";
    QTest::newRow("interval zero")
        << QStringList{"init", "--server", "http://a/", "--project", "60", "--interval", "0"} << 2
        << "kpellix-host: --interval must be whole seconds from 1 to 2147483, got '0'";
    // The first value past the limit. As milliseconds, 2147483 s is 2147483000, which still fits a
    // signed 32-bit integer (at most 2147483647), while 2147484 s is 2147484000 and does not.
    QTest::newRow("interval beyond the timer")
        << QStringList{"init", "--server", "http://a/", "--project", "60", "--interval", "2147484"}
        << 2 << "kpellix-host: --interval must be whole seconds from 1 to 2147483, got '2147484'";
    QTest::newRow("run-for zero")
        << QStringList{"run", "--run-for", "0"} << 2
        << "kpellix-host: --run-for must be a positive number of seconds up to 2147483, got '0'";
    QTest::newRow("run-for text")
        << QStringList{"run", "--run-for", "soon"} << 2
        << "kpellix-host: --run-for must be a positive number of seconds up to 2147483, got 'soon'";
    QTest::newRow("subscribe malformed")
        << QStringList{"run", "--subscribe", "60"} << 2
        << "kpellix-host: --subscribe expects PROJECT:MODULE (positive integers), got '60'";
    QTest::newRow("run with argument")
        << QStringList{"run", "now"} << 2 << "kpellix-host: run takes no arguments, got 'now'";
    QTest::newRow("dump without project")
        << QStringList{"dump"} << 2 << "kpellix-host: dump needs a PROJECT id";
    QTest::newRow("dump bad project")
        << QStringList{"dump", "sixty"} << 2
        << "kpellix-host: PROJECT must be a positive integer, got 'sixty'";
    QTest::newRow("status with argument")
        << QStringList{"status", "60"} << 2 << "kpellix-host: status takes no arguments, got '60'";
    QTest::newRow("settings without action")
        << QStringList{"settings"} << 2 << "kpellix-host: settings needs list, get, set or unset";
    QTest::newRow("settings unknown action")
        << QStringList{"settings", "show"} << 2
        << "kpellix-host: unknown settings action: show (list, get, set or unset)";
    QTest::newRow("settings list with argument")
        << QStringList{"settings", "list", "zavazezaz"} << 2
        << "kpellix-host: settings list takes no arguments, got 'zavazezaz'";
    QTest::newRow("settings unset without key")
        << QStringList{"settings", "unset"} << 2
        << "kpellix-host: settings unset needs exactly one KEY";
    // The key itself is a valid one, so the row fails for the option alone. It names no
    // initialised home, so the option must be refused before the key is looked up.
    QTest::newRow("settings unset with type")
        << QStringList{"settings", "unset", "zavazezaz/common/vane_switch", "--type", "int"} << 2
        << "kpellix-host: settings unset takes no --type or --force";
    // Well-formed arguments with nothing to remove give exit code 1, not 2. The row needs the
    // shared home to have no such key, so no other test may set it there.
    QTest::newRow("settings unset key not set")
        << QStringList{"--home", home, "settings", "unset",
                       "zavazezaz/plugins/kpellix/serverdomain"}
        << 1 << "kpellix-host: zavazezaz/plugins/kpellix/serverdomain is not set";
    QTest::newRow("settings set without value")
        << QStringList{"settings", "set", "zavazezaz/common/vane_switch"} << 2
        << "kpellix-host: settings set needs a KEY and a VALUE";
    // The refused command must not store anything: the later row that gets this same key from the
    // same home expects it to be unset.
    QTest::newRow("settings set unknown type")
        << QStringList{"--home", home,     "settings", "set", "zavazezaz/plugins/kpellix/cdndomain",
                       "x",      "--type", "float"}
        << 2 << "kpellix-host: unknown type: float (int, bool, text or json)";
    QTest::newRow("settings set not an integer")
        << QStringList{"--home",
                       home,
                       "settings",
                       "set",
                       "zavazezaz/plugins/kpellix/request_interval_secs",
                       "ten",
                       "--type",
                       "int"}
        << 2 << "kpellix-host: not an integer: ten";
    QTest::newRow("set-filter without assignment")
        << QStringList{"set-filter", "60"} << 2
        << "kpellix-host: set-filter needs at least one KEY=VALUE";
    QTest::newRow("set-filter bad assignment") << QStringList{"set-filter", "60", "=de"} << 2
                                               << "kpellix-host: expected KEY=VALUE, got '=de'";
    QTest::newRow("settings get unset key")
        << QStringList{"--home", home, "settings", "get", "zavazezaz/plugins/kpellix/cdndomain"}
        << 1 << "kpellix-host: zavazezaz/plugins/kpellix/cdndomain is not set";
    // The arguments are valid and the failure comes from loading, hence exit code 1. The path
    // appears twice because the tool names the file and then appends the dynamic loader's message,
    // which starts with the path as well.
    QTest::newRow("library missing")
        << QStringList{"--home", home, "run", "--library", "/nonexistent/libkpellix.so"} << 1
        << "kpellix-host: cannot load /nonexistent/libkpellix.so: /nonexistent/libkpellix.so: "
           "cannot open shared object file: No such file or directory";
}

void TestHostCli::badInvocation()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, firstLine);
    // QFETCH made a local copy of the row's list, so the replacement does not touch the test data.
    // The anchors limit it to arguments that are exactly the placeholder.
    args.replaceInStrings(QRegularExpression(QStringLiteral("^HOME$")), m_home);
    const ToolResult result = runTool(args);
    QCOMPARE(result.exitCode, exitCode);
    QCOMPARE(result.firstErrorLine(), firstLine);
    // One line naming the problem, nothing else on stderr.
    QCOMPARE(result.err.count('\n'), 1);
}

// Without arguments the usage text is an error: exit code 2, on stderr, with stdout left empty for
// scripts that read it. versionAndHelp() checks the opposite case, where the same text is asked
// for and goes to stdout with code 0.
void TestHostCli::bareInvocationPrintsUsageOnStderr()
{
    const ToolResult result = runTool({});
    QCOMPARE(result.exitCode, 2);
    QVERIFY(result.out.isEmpty());
    QVERIFY(result.err.startsWith("Usage: kpellix-host "));
    QVERIFY(result.err.contains("settings set KEY VALUE"));
}

void TestHostCli::versionAndHelp()
{
    const ToolResult version = runTool({QStringLiteral("--version")});
    QCOMPARE(version.exitCode, 0);
    // The macro is a string literal, so the compiler joins the three pieces into one; the
    // comparison covers the whole output including the newline.
    QCOMPARE(version.out, QByteArray("kpellix-host " KPELLIX_VERSION_STRING "\n"));
    // Pins the version itself. The line above would pass with whatever value the macro has, so a
    // change of version has to be made here too.
    QCOMPARE(QByteArray(KPELLIX_VERSION_STRING), QByteArray("2.0.0"));
    const ToolResult help = runTool({QStringLiteral("--help")});
    QCOMPARE(help.exitCode, 0);
    QVERIFY(help.out.startsWith("Usage: kpellix-host "));
    QVERIFY(help.err.isEmpty());
}

void TestHostCli::readOnlyCommandsNeverCreateAHome_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("status") << QStringList{"status"};
    QTest::newRow("status --json") << QStringList{"status", "--json"};
    QTest::newRow("dump") << QStringList{"dump", "60"};
    QTest::newRow("settings get") << QStringList{"settings", "get", "zavazezaz/common/vane_switch"};
    QTest::newRow("settings list") << QStringList{"settings", "list"};
    // Unset does change a store, but with no home there is nothing to remove, so it must fail like
    // the reading commands instead of making an empty home first.
    QTest::newRow("settings unset")
        << QStringList{"settings", "unset", "zavazezaz/common/vane_switch"};
}

void TestHostCli::readOnlyCommandsNeverCreateAHome()
{
    QFETCH(QStringList, args);
    const QString missing = m_dir.filePath(QStringLiteral("missing"));
    // Through --home and through the default home alike.
    for (const QStringList& invocation :
         {QStringList{QStringLiteral("--home"), missing} + args, args}) {
        // KPELLIX_HOME names the missing directory in both passes; the second pass has no --home,
        // so the path in its error message can only come from the variable.
        const ToolResult result = runTool(invocation, missing);
        QCOMPARE(result.exitCode, 1);
        QCOMPARE(result.firstErrorLine(),
                 QStringLiteral("kpellix-host: no host home at %1 (kpellix-host init makes one)")
                     .arg(missing));
        // Checked after each run, because a directory made by the first one would let the second
        // find a home and hide which invocation made it.
        QVERIFY(!QFileInfo::exists(missing));
    }
}

// A key outside the known groups is refused with code 2 unless --force is given. This is stricter
// than for a misspelt key inside a known group, which warnings() expects to be stored with a
// warning and code 0.
void TestHostCli::unknownSettingsKeyNeedsForce()
{
    const QString key = QStringLiteral("myapp/feature");
    ToolResult refused = runTool({QStringLiteral("--home"), m_home, QStringLiteral("settings"),
                                  QStringLiteral("set"), key, QStringLiteral("on")});
    QCOMPARE(refused.exitCode, 2);
    QVERIFY(refused.firstErrorLine().startsWith(
        QStringLiteral("kpellix-host: unknown settings key: myapp/feature")));
    // Shows that the refusal came before the write: the key is still unset, so get ends with 1.
    QCOMPARE(runTool({QStringLiteral("--home"), m_home, QStringLiteral("settings"),
                      QStringLiteral("get"), key})
                 .exitCode,
             1);

    ToolResult forced =
        runTool({QStringLiteral("--home"), m_home, QStringLiteral("settings"),
                 QStringLiteral("set"), key, QStringLiteral("on"), QStringLiteral("--force")});
    QCOMPARE(forced.exitCode, 0);
    const ToolResult read = runTool(
        {QStringLiteral("--home"), m_home, QStringLiteral("settings"), QStringLiteral("get"), key});
    QCOMPARE(read.exitCode, 0);
    QCOMPARE(read.out, QByteArray("on\n"));
}

// The rows compare all of stderr, so an empty string means that the command must say nothing. They
// run in order on the shared home, and the set rows really store their keys there.
void TestHostCli::warnings_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("stderrText");  // the whole of stderr

    QTest::newRow("set a key the library reads")
        << QStringList{"settings", "set",    "zavazezaz/plugins/kpellix/request_interval_secs",
                       "600",      "--type", "int"}
        << 0 << QString();
    QTest::newRow("set a misspelt key of a known group")
        << QStringList{"settings", "set", "zavazezaz/plugins/kpellix/request_intervall_secs", "600"}
        << 0
        << "kpellix-host: warning: the library never reads "
           "zavazezaz/plugins/kpellix/request_intervall_secs; the nearest key it reads is "
           "zavazezaz/plugins/kpellix/request_interval_secs\n";
    // The key differs from the one the library reads only in upper and lower case, so the lookup
    // has to be case-sensitive to warn. The group is also the singular "plugin", which has to be
    // kept apart from "plugins" when the nearest key is chosen.
    QTest::newRow("set a key of the other plug-in group")
        << QStringList{"settings", "set", "zavazezaz/plugin/kpellix/envmode", "1"} << 0
        << "kpellix-host: warning: the library never reads zavazezaz/plugin/kpellix/envmode; the "
           "nearest key it reads is zavazezaz/plugin/kpellix/EnvMode\n";
    // Stores a neighbour of the master switch, not the switch itself. The rows below still need
    // the real one to list project 60.
    QTest::newRow("set an unread common key")
        << QStringList{"settings", "set", "zavazezaz/common/vane_swich", "{}"} << 0
        << "kpellix-host: warning: the library never reads zavazezaz/common/vane_swich; the "
           "nearest key it reads is zavazezaz/common/vane_switch\n";
    QTest::newRow("dump a served project") << QStringList{"dump", "60"} << 0 << QString();
    // An unlisted project makes dump end with 1, although the warning is worded like the others.
    // The row above gets 0 for project 60, whose store has not received a configuration either, so
    // the code follows the switch and not the amount of data.
    QTest::newRow("dump a project the switch does not list")
        << QStringList{"dump", "61"} << 1
        << "kpellix-host: warning: project 61 is not served: the master switch "
           "(zavazezaz/common/vane_switch) does not list it\n";
    QTest::newRow("set-filter of a served project")
        << QStringList{"set-filter", "60", "lang=en"} << 0 << QString();
    // Unlike dump, set-filter succeeds here: the filters are saved for a project that may be
    // listed later, and the warning tells that they have no effect yet.
    QTest::newRow("set-filter of a project the switch does not list")
        << QStringList{"set-filter", "61", "lang=en"} << 0
        << "kpellix-host: warning: project 61 is not served: the master switch "
           "(zavazezaz/common/vane_switch) does not list it, so no host uses these filters\n";
}

void TestHostCli::warnings()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, stderrText);
    const ToolResult result = runTool(QStringList{QStringLiteral("--home"), m_home} + args);
    QCOMPARE(result.exitCode, exitCode);
    QCOMPARE(QString::fromUtf8(result.err), stderrText);
}

// Uses a fresh home because the listing is compared byte for byte, and the shared home holds keys
// from other tests.
void TestHostCli::settingsListAndUnset()
{
    QTemporaryDir dir;
    const QString home = dir.filePath(QStringLiteral("h"));
    const QStringList at{QStringLiteral("--home"), home};
    QCOMPARE(runTool(at + QStringList{"init", "--server", "http://127.0.0.1:9/", "--project", "60",
                                      "--interval", "600"})
                 .exitCode,
             0);
    QCOMPARE(runTool(at + QStringList{"settings", "set", "zavazezaz/plugins/kpellix/cdndomain",
                                      "cdn.test"})
                 .exitCode,
             0);
    // One --interval 600 ends up in three keys, the interval and its lower and upper bound, all
    // 600. The lines are expected in key order, so the domain that was set last comes second.
    const QByteArray listed =
        "zavazezaz/common/vane_switch = {\"kpellix\":[60]}\n"
        "zavazezaz/plugins/kpellix/cdndomain = cdn.test\n"
        "zavazezaz/plugins/kpellix/max_request_interval_secs = 600\n"
        "zavazezaz/plugins/kpellix/min_request_interval_secs = 600\n"
        "zavazezaz/plugins/kpellix/request_interval_secs = 600\n";
    ToolResult list = runTool(at + QStringList{"settings", "list"});
    QCOMPARE(list.exitCode, 0);
    QCOMPARE(list.out, listed);
    QVERIFY(list.err.isEmpty());

    const ToolResult unset =
        runTool(at + QStringList{"settings", "unset", "zavazezaz/plugins/kpellix/cdndomain"});
    QCOMPARE(unset.exitCode, 0);
    QVERIFY(unset.err.isEmpty());
    list = runTool(at + QStringList{"settings", "list"});
    QCOMPARE(list.exitCode, 0);
    // The expected text is the first listing minus one line, which proves that unset removed that
    // key and left the others alone.
    QCOMPARE(list.out,
             QByteArray(listed).replace("zavazezaz/plugins/kpellix/cdndomain = cdn.test\n", ""));
    const ToolResult get =
        runTool(at + QStringList{"settings", "get", "zavazezaz/plugins/kpellix/cdndomain"});
    QCOMPARE(get.exitCode, 1);
    // A second unset finds nothing to remove.
    const ToolResult again =
        runTool(at + QStringList{"settings", "unset", "zavazezaz/plugins/kpellix/cdndomain"});
    QCOMPARE(again.exitCode, 1);
    QCOMPARE(again.firstErrorLine(),
             QStringLiteral("kpellix-host: zavazezaz/plugins/kpellix/cdndomain is not set"));
}

// Follows the filters of one project through three set-filter calls, reading the file after each:
// lang=de and channel=beta first, then channel taken out and os=linux added, then a removal that
// changes nothing.
void TestHostCli::setFilterChangesAndRemovesKeys()
{
    QTemporaryDir dir;
    const QString home = dir.filePath(QStringLiteral("h"));
    const QStringList at{QStringLiteral("--home"), home};
    QCOMPARE(runTool(at + QStringList{"init", "--server", "http://127.0.0.1:9/", "--project", "60"})
                 .exitCode,
             0);
    // Reads host.json anew on every call, since separate processes rewrite it. A file that cannot
    // be opened gives an empty object, which equals none of the expected sets and so fails the
    // comparison.
    const auto filters = [&home]() {
        QFile file(home + QStringLiteral("/host.json"));
        if (!file.open(QIODevice::ReadOnly)) {
            return QJsonObject();
        }
        return QJsonDocument::fromJson(file.readAll())
            .object()
            .value(QStringLiteral("filters"))
            .toObject()
            .value(QStringLiteral("60"))
            .toObject();
    };
    QCOMPARE(runTool(at + QStringList{"set-filter", "60", "lang=de", "channel=beta"}).exitCode, 0);
    QCOMPARE(filters(), (QJsonObject{{"lang", "de"}, {"channel", "beta"}}));
    // Only the named keys change; "KEY=" takes one out instead of storing "".
    const ToolResult removed =
        runTool(at + QStringList{"set-filter", "60", "channel=", "os=linux"});
    QCOMPARE(removed.exitCode, 0);
    QVERIFY(removed.err.isEmpty());
    QCOMPARE(filters(), (QJsonObject{{"lang", "de"}, {"os", "linux"}}));
    // Removing a filter that is not there counts as success, whereas settings unset ends with 1
    // for a key that is not set.
    QCOMPARE(runTool(at + QStringList{"set-filter", "60", "absent="}).exitCode, 0);
    QCOMPARE(filters(), (QJsonObject{{"lang", "de"}, {"os", "linux"}}));
}

void TestHostCli::dumpWithoutMasterSwitchOnlyWarns()
{
    // A home with a store but no master switch yet: nothing to hold the id against.
    QTemporaryDir dir;
    const QString home = dir.filePath(QStringLiteral("h"));
    const QStringList at{QStringLiteral("--home"), home};
    // The home is made by settings set here, not by init: init would write the master switch as
    // well, and this test needs it absent.
    QCOMPARE(runTool(at + QStringList{"settings", "set",
                                      "zavazezaz/plugins/kpellix/request_interval_secs", "600",
                                      "--type", "int"})
                 .exitCode,
             0);
    const ToolResult dump = runTool(at + QStringList{"dump", "60"});
    // With no switch at all, dump warns but still ends with 0. Only a switch that exists and
    // leaves the project out gives 1, as in the warnings() rows.
    QCOMPARE(dump.exitCode, 0);
    QCOMPARE(QString::fromUtf8(dump.err),
             QStringLiteral("kpellix-host: warning: project 60 is not served: no master switch "
                            "(zavazezaz/common/vane_switch) is set\n"));
    // toInt() gives 0 for a JSON string, so the id has to be written as a number to pass.
    QCOMPARE(QJsonDocument::fromJson(dump.out).object().value(QStringLiteral("project")).toInt(),
             60);
}

void TestHostCli::statusShowsLocalTimesAndNone()
{
    // A home whose project 60 has a stored config version, no ids version and a notify
    // record with a next request 9.5 minutes ahead.
    QTemporaryDir dir;
    const QString home = dir.filePath(QStringLiteral("h"));
    QVERIFY(runTool({QStringLiteral("--home"), home, QStringLiteral("init"),
                     QStringLiteral("--server"), QStringLiteral("http://127.0.0.1:9/"),
                     QStringLiteral("--project"), QStringLiteral("60")})
                .exitCode == 0);
    // 570 s is 9 min 30 s, and the status text is expected to drop the seconds.
    const qint64 next = QDateTime::currentMSecsSinceEpoch() + 570 * 1000;
    // 3 h and 125 s ago, which is 3 h 2 min 5 s. The expected "3 h 2 min ago" therefore holds
    // until another 55 s have passed.
    const qint64 idsUpdated = QDateTime::currentMSecsSinceEpoch() - 3 * 3600 * 1000 - 125 * 1000;
    QVERIFY(khosttest::runtime().open(home));
    runlib::kcc::WriteOptions options;
    options.store = QStringLiteral("kpx_60_data");
    // Only the config version is written to the store of project 60; no ids version is, which is
    // why the status line has to say "none" for it.
    QVERIFY(runlib::kcc::flushWrite(QStringLiteral("config/ver"), QStringLiteral("3"), {}, {},
                                    options));
    {
        // The block ends this object's life before the runtime is closed below, and so before the
        // tool is started on the same home.
        runlib::KPluginsSettings settings;
        settings.beginGroup(QStringLiteral("kpellix/60/notify"));
        // Group and key together give kpellix/60/notify/notify, and the value is one string of
        // compact JSON. Its configDataVersion appears as the published data version, separate from
        // the stored config version on the first line, though both are 3 here.
        settings.setValue(
            QStringLiteral("notify"),
            QString::fromUtf8(QJsonDocument(QJsonObject{{"nextRequestTime", next},
                                                        {"configDataVersion", 3},
                                                        {"idsUpdateTime", idsUpdated}})
                                  .toJson(QJsonDocument::Compact)));
    }
    // The tool is another process and sees only what is in the home on disk, so the test's own
    // runtime is closed before the tool runs.
    khosttest::runtime().close();

    const ToolResult result = runTool({QStringLiteral("--home"), home, QStringLiteral("status")});
    QCOMPARE(result.exitCode, 0);
    // The lines are read with value(), which gives an empty string past the end, so output that is
    // too short fails a comparison instead of stopping the test program.
    const QStringList lines = QString::fromUtf8(result.out).split(QLatin1Char('\n'));
    const QString iso = QStringLiteral("yyyy-MM-dd HH:mm:ss");
    QCOMPARE(lines.value(0), QStringLiteral("project 60: config version 3, ids version none"));
    // The run takes well under the 30 s that would turn "9 min" into "8 min".
    QCOMPARE(lines.value(1), QStringLiteral("  next request %1 (in 9 min)")
                                 .arg(QDateTime::fromMSecsSinceEpoch(next).toString(iso)));
    QCOMPARE(lines.value(2),
             QStringLiteral("  published data version 3, ids updated %1 (3 h 2 min ago)")
                 .arg(QDateTime::fromMSecsSinceEpoch(idsUpdated).toString(iso)));
    QCOMPARE(lines.value(3), QStringLiteral("  last workflow: none"));
}

// The shared home has been initialised but has no stored configuration, so the project is listed
// with its id and empty details.
void TestHostCli::statusJson()
{
    const ToolResult result = runTool(
        {QStringLiteral("--home"), m_home, QStringLiteral("status"), QStringLiteral("--json")});
    QCOMPARE(result.exitCode, 0);
    QJsonParseError error;
    const QJsonObject status = QJsonDocument::fromJson(result.out, &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    const QJsonObject project = status.value(QStringLiteral("projects")).toArray().at(0).toObject();
    QCOMPARE(project.value(QStringLiteral("project")).toInt(), 60);
    // isNull() is false for a key that is absent, because value() then returns an undefined value.
    // The three checks therefore require the keys to be present with an explicit null, which keeps
    // the shape of the output the same for readers.
    QVERIFY(project.value(QStringLiteral("configVersion")).isNull());
    QVERIFY(project.value(QStringLiteral("notify")).isNull());
    QVERIFY(project.value(QStringLiteral("lastWorkflow")).isNull());
}

// 0.0004 s is 0.4 ms, the kind of value that rounding to whole milliseconds would turn into 0. A
// host that did not quit would be killed by runTool() after 20 s and reported with exit code -1.
void TestHostCli::runForBelowAMillisecondStillQuits()
{
    // A positive --run-for is accepted, so it must end the run, however short: rounded
    // to 0 ms it would arm no quit timer and the host would run until a signal.
    const ToolResult result = runTool({QStringLiteral("--home"), m_home, QStringLiteral("run"),
                                       QStringLiteral("--run-for"), QStringLiteral("0.0004")});
    QVERIFY2(result.exitCode == 0, result.err.constData());
    // The exit code alone would not show that the host had been running; this line of output shows
    // that it came to its regular stop.
    QVERIFY2(result.out.contains("host stopped"), result.out.constData());
}

// Provides main() with a QCoreApplication only, so the tests need no display.
QTEST_GUILESS_MAIN(TestHostCli)
#include "tst_hostcli.moc"
