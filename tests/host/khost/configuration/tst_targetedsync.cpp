// What a host reads and what it is told about its syncs, with real kpellix-host processes
// against the real kpellix-server on 127.0.0.1: two homes with different filters read
// different items of one published version, a filter change flips what a running host
// reads, and failed syncs (service unreachable, HTTP 403) show in `status` and in the
// sync state of the reading API.
#include "khosttestmain.h"
#include "khosttestruntime.h"
#include "khosttoolprocess.h"
#include "kserverprocess.h"

#include <applib/korlix.h>
#include <khost/configuration/kconfigreader.h>
#include <khost/configuration/ksyncmonitor.h>
#include <khost/configuration/ksyncstatus.h>
#include <khost/hostruntime.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <memory>

using khost::KConfigReader;
using khost::KSyncStatus;

namespace {

// The project number is written out again in the store name `kpx_60_data` and in the `60:...`
// arguments below, so a change here has to be made there too.
constexpr qint64 kProject = 60;

// A `kpellix-host run` on a home, its output collected as it comes.
class RunningHost
{
public:
    // Returns true once the process is up, which says nothing about a sync. Callers wait for lines
    // in output() to learn how far the host has come. The program is found through
    // KPELLIX_BIN_DIR.
    bool start(const QString& home, const QStringList& extra = QStringList())
    {
        // Connected before the start so that no early output is missed. The lambda holds `this`,
        // and m_out grows only while Qt handles the process's events, so a wait for output has to
        // keep the event loop running.
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput,
                         [this]() { m_out += m_process.readAllStandardOutput(); });
        // Standard error goes straight to the test's own, so output() and count() see standard
        // output only.
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(qEnvironmentVariable("KPELLIX_BIN_DIR") + QStringLiteral("/kpellix-host"),
                        QStringList{QStringLiteral("--home"), home, QStringLiteral("run")} + extra);
        return m_process.waitForStarted(10000);
    }
    // Asks the host to end and kills it only if it is still there after 15 seconds. A second call
    // finds no process and returns at once, so a test may stop the host itself before the
    // destructor does.
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(15000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    ~RunningHost() { stop(); }
    // Bytes are collected first and decoded here as a whole, so a character split between two
    // reads still comes out right.
    QString output() const { return QString::fromUtf8(m_out); }
    // Counts over everything printed since the start, never since the last call. Waits therefore
    // compare with a running total, such as 3 for the third workflow.
    int count(const QString& needle) const { return output().count(needle); }

private:
    QProcess m_process;
    QByteArray m_out;
};

// Printed for a workflow whose sync failed as well, which is why failuresShowInStatus() can wait
// for it too.
const QString kWorkflowEnded = QStringLiteral("workflow ended");

}  // namespace

// Lets the enum travel through QVariant, which addColumn and QFETCH need. It has to stand at
// global scope and before the first use in the data functions.
Q_DECLARE_METATYPE(KConfigReader::Status)

class TestTargetedSync : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void homesReadWhatAppliesToThem_data();
    void homesReadWhatAppliesToThem();
    void setFilterFlipsARunningHost();
    void failuresShowInStatus_data();
    void failuresShowInStatus();
    void syncStateOfTheReadingApi();

private:
    // Makes a home on the server (or `server` when given) with `filters`
    // ("lang=de channel=beta"), every interval an hour.
    bool makeHome(QTemporaryDir& dir, const QStringList& filters,
                  const QString& server = QString());
    // Runs a host on the home until one workflow ended.
    bool syncOnce(const QString& home);
    void armProbeFault(int status);
    void clearFaults();

    KServerProcess m_server;
    // Both homes are shared by the tests, which run in the order of their declaration.
    // setFilterFlipsARunningHost() changes the filters of this one and ends by setting them back.
    QTemporaryDir m_german;   // lang=de channel=beta
    // The HTTP 403 row expects exactly one failed attempt on this home, so no earlier test may
    // leave a failure on it.
    QTemporaryDir m_english;  // lang=en channel=stable
};

// Runs the command line tool twice, `init` and then `set-filter`, and prints the tool's result
// when a step fails. The home lives in `dir`, so the directory must outlast every host and reader
// that uses it.
bool TestTargetedSync::makeHome(QTemporaryDir& dir, const QStringList& filters,
                                const QString& server)
{
    const khosttool::Result init =
        khosttool::run(dir.path(), {QStringLiteral("init"), QStringLiteral("--server"),
                                    server.isEmpty() ? m_server.baseUrl() : server,
                                    QStringLiteral("--project"), QString::number(kProject),
                                    QStringLiteral("--interval"), QStringLiteral("3600")});
    if (init.exitCode != 0) {
        qWarning("%s", qPrintable(khosttool::describe(init)));
        return false;
    }
    // With no filters the home stays as `init` left it, which is enough for the row with the
    // unreachable service.
    if (filters.isEmpty())
        return true;
    const khosttool::Result set = khosttool::run(
        dir.path(), QStringList{QStringLiteral("set-filter"), QString::number(kProject)} + filters);
    if (set.exitCode != 0)
        qWarning("%s", qPrintable(khosttool::describe(set)));
    return set.exitCode == 0;
}

// True means that a workflow ended, not that it succeeded: the failure tests rely on getting true
// from a refused sync. Callers check the result of the sync themselves.
bool TestTargetedSync::syncOnce(const QString& home)
{
    RunningHost host;
    if (!host.start(home))
        return false;
    QElapsedTimer clock;
    clock.start();
    // qWait runs the event loop, which is what fills the collected output. A plain sleep here
    // would leave the count at 0 until the 30 seconds are over.
    while (host.count(kWorkflowEnded) < 1 && clock.elapsed() < 30000)
        QTest::qWait(50);
    host.stop();
    // Counted again after the stop, so a line that arrived while the host was ending is included.
    return host.count(kWorkflowEnded) >= 1;
}

// A failed QCOMPARE leaves only this helper: the test is marked as failed, but its caller carries
// on. The fault outlives the calling test function, so each caller pairs this with clearFaults().
void TestTargetedSync::armProbeFault(int status)
{
    const QByteArray fault =
        QJsonDocument(
            QJsonObject{
                {"endpoint", "probe"}, {"mode", "status"}, {"status", status}, {"count", 100}})
            .toJson(QJsonDocument::Compact);
    QCOMPARE(m_server.adminPost(QStringLiteral("/admin/faults"), fault), 200);
}

void TestTargetedSync::clearFaults()
{
    QCOMPARE(m_server.adminDelete(QStringLiteral("/admin/faults")), 200);
}

void TestTargetedSync::initTestCase()
{
    QVERIFY(m_server.addSampleVersions(kProject, {3}));
    // The server must be up before the two syncs below, whose stored data the later tests read. If
    // a check fails here, Qt Test runs none of the test functions.
    QVERIFY(m_server.start(true));
    QVERIFY(makeHome(m_german, {QStringLiteral("lang=de"), QStringLiteral("channel=beta")}));
    QVERIFY(makeHome(m_english, {QStringLiteral("lang=en"), QStringLiteral("channel=stable")}));
    QVERIFY(syncOnce(m_german.path()));
    QVERIFY(syncOnce(m_english.path()));
}

void TestTargetedSync::cleanupTestCase()
{
    m_server.stop();
}

void TestTargetedSync::homesReadWhatAppliesToThem_data()
{
    QTest::addColumn<bool>("german");
    QTest::addColumn<QString>("key");
    // Each row names the item by key and by id, because the reader is asked both ways and must
    // agree with itself.
    QTest::addColumn<qint64>("id");  // the item of the key
    QTest::addColumn<QString>("value");
    QTest::addColumn<KConfigReader::Status>("status");
    using S = KConfigReader::Status;
    // Version 3 of the sample: 1003 "limit.max" for lang de or fr, 1002 "banner.text" for
    // channel beta, 2003 "group.extra" for channel dev or a region "eu-...", 1001 for all.
    QTest::newRow("limit.max, german beta")
        << true << "limit.max" << qint64(1003) << "20" << S::Found;
    // The status is NotTargeted and not Absent, since the item is in the home's store and only its
    // filters rule it out.
    QTest::newRow("limit.max, english stable")
        << false << "limit.max" << qint64(1003) << "" << S::NotTargeted;
    QTest::newRow("banner.text, german beta")
        << true << "banner.text" << qint64(1002) << "Welcome back" << S::Found;
    QTest::newRow("banner.text, english stable")
        << false << "banner.text" << qint64(1002) << "" << S::NotTargeted;
    // This item has no condition, so both homes must read the same value. The pair shows that
    // filters do not hide more than they should.
    QTest::newRow("feature.theme, german beta")
        << true << "feature.theme" << qint64(1001) << "auto" << S::Found;
    QTest::newRow("feature.theme, english stable")
        << false << "feature.theme" << qint64(1001) << "auto" << S::Found;
    // The home's channel is beta and it has no region, so neither of the two conditions holds.
    QTest::newRow("group.extra, german beta")
        << true << "group.extra" << qint64(2003) << "" << S::NotTargeted;
}

void TestTargetedSync::homesReadWhatAppliesToThem()
{
    QFETCH(bool, german);
    QFETCH(QString, key);
    QFETCH(qint64, id);
    QFETCH(QString, value);
    QFETCH(KConfigReader::Status, status);
    // The reader is given only a project number, so the home it reads is the one opened here.
    QVERIFY(khosttest::runtime().open(german ? m_german.path() : m_english.path()));
    // Both homes hold the whole document of the version: the item is stored either way.
    QVariantMap data;
    QVERIFY(khosttest::runtime().readStore(QStringLiteral("kpx_60_data"), data));
    QCOMPARE(data.value(QStringLiteral("config/ver")).toString(), QStringLiteral("3"));
    // Proves that the item's digest is stored even where the row expects NotTargeted, so that
    // status cannot come from missing data.
    QVERIFY(data.contains(QStringLiteral("%1/md5").arg(id)));

    const KConfigReader reader(kProject);
    const bool found = status == KConfigReader::Status::Found;
    // Starts with a status the row does not expect: Absent when Found is due, Found when
    // NotTargeted is due. A call that leaves the status untouched then fails the comparison.
    KConfigReader::Status got =
        found ? KConfigReader::Status::Absent : KConfigReader::Status::Found;
    QCOMPARE(reader.text(key, QStringLiteral("dflt"), &got),
             found ? value : QStringLiteral("dflt"));
    QCOMPARE(got, status);
    // Set to the wrong status again, because the call by key has just left the expected one in it.
    got = found ? KConfigReader::Status::Absent : KConfigReader::Status::Found;
    // The read by id takes no default, so an item that does not apply gives nullopt where the read
    // by key gave "dflt".
    QCOMPARE(reader.value(id, &got), found ? std::optional<QString>(value) : std::nullopt);
    QCOMPARE(got, status);
    // Module data of the host's data source, which module subscriptions compare.
    const auto module = applib::KOrlix::getInstance()->getData(kProject, id);
    QCOMPARE(!module.isNull(), found);
    if (module) {
        QCOMPARE(module->value, value);
    }
    // Translations are not targeted.
    QCOMPARE(reader.translation(QStringLiteral("title"), QStringLiteral("de")),
             QStringLiteral("Hallo!"));
}

void TestTargetedSync::setFilterFlipsARunningHost()
{
    const QString home = m_german.path();
    RunningHost host;
    QVERIFY(host.start(home, {QStringLiteral("--watch-key"), QStringLiteral("60:limit.max"),
                              QStringLiteral("--subscribe"), QStringLiteral("60:1003")}));
    // The first workflow has to end before the filters change, so that the host holds "20" as the
    // old value that the next key line reports.
    QTRY_VERIFY_WITH_TIMEOUT(host.count(kWorkflowEnded) >= 1, 30000);
    QVERIFY2(host.output().contains(QStringLiteral("module 1003 changed, value 20")),
             qPrintable(host.output()));

    // English stable: 1003 does not apply. The key's function and the module's
    // subscriber are told once the service answered for the new filters.
    const khosttool::Result english =
        khosttool::run(home, {QStringLiteral("set-filter"), QStringLiteral("60"),
                              QStringLiteral("lang=en"), QStringLiteral("channel=stable")});
    QCOMPARE(english.exitCode, 0);
    const QString gone = QStringLiteral("key: project 60 limit.max: \"20\" -> (absent)");
    QTRY_VERIFY2_WITH_TIMEOUT(host.output().contains(gone), qPrintable(host.output()), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(
        host.output().contains(QStringLiteral("module 1003 changed, value (no data)")), 30000);

    // Back to German beta: its list is still stored, so the host reads 1003 again.
    const khosttool::Result back =
        khosttool::run(home, {QStringLiteral("set-filter"), QStringLiteral("60"),
                              QStringLiteral("lang=de"), QStringLiteral("channel=beta")});
    QCOMPARE(back.exitCode, 0);
    const QString again = QStringLiteral("key: project 60 limit.max: (absent) -> \"20\"");
    QTRY_VERIFY2_WITH_TIMEOUT(host.output().contains(again), qPrintable(host.output()), 30000);
    // One workflow from the start and one for each of the two filter changes make three. With an
    // hourly interval no timed sync adds to them. Waiting for the third lets a repeated message
    // show up before the counts below.
    QTRY_VERIFY_WITH_TIMEOUT(host.count(kWorkflowEnded) >= 3, 30000);
    host.stop();
    // Each change was told once.
    QCOMPARE(host.count(gone), 1);
    QCOMPARE(host.count(again), 1);
    // Read in this process after the host has stopped, so the value comes from the store that the
    // host left behind.
    QVERIFY(khosttest::runtime().open(home));
    QCOMPARE(KConfigReader(kProject).text(QStringLiteral("limit.max")), QStringLiteral("20"));
}

void TestTargetedSync::failuresShowInStatus_data()
{
    QTest::addColumn<int>("fault");  // 0: the service is not reachable; else an HTTP status
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("cause");
    // This home has no success to look back on, so its state stays "never synced" although an
    // attempt was made and failed.
    QTest::newRow("unreachable service") << 0 << "never synced"
                                         << "NetworkError"
                                         << "7"
                                         << "NetworkError 7: Couldn't connect to server";
    // The same kind of failure on a home that has synced before gives the state "error".
    QTest::newRow("HTTP 403") << 403 << "error"
                              << "HttpError"
                              << "403"
                              << "HTTP 403";
}

void TestTargetedSync::failuresShowInStatus()
{
    QFETCH(int, fault);
    QFETCH(QString, state);
    QFETCH(QString, kind);
    QFETCH(QString, message);
    QFETCH(QString, cause);
    QTemporaryDir dir;
    QString home;
    int closedPort = 0;
    if (fault == 0) {
        // A port nothing listens on any more.
        QTcpServer probe;
        // Port 0 lets the system pick a free port. Once the socket is closed, a connection to that
        // number is refused at once instead of running into a time-out.
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        closedPort = probe.serverPort();
        probe.close();
        QVERIFY(makeHome(dir, {}, QStringLiteral("http://127.0.0.1:%1").arg(closedPort)));
        home = dir.path();
    } else {
        home = m_english.path();  // synced in initTestCase
        armProbeFault(fault);
    }
    // Taken before the run, so that the attempt checked below cannot be the one from
    // initTestCase().
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    // The result is kept and checked only after the faults are cleared. A failing QVERIFY returns
    // from the function and would leave the fault armed for the next test.
    const bool synced = syncOnce(home);
    if (fault != 0)
        clearFaults();
    QVERIFY(synced);

    const khosttool::Result json = khosttool::run(home, {"status", "--json"});
    QCOMPARE(json.exitCode, 0);
    const QJsonObject project =
        QJsonDocument::fromJson(json.out).object().value("projects").toArray().at(0).toObject();
    const QJsonObject sync = project.value("sync").toObject();
    QCOMPARE(sync.value("state").toString(), state);
    const QJsonObject attempt = sync.value("lastAttempt").toObject();
    QCOMPARE(attempt.value("result").toString(), QStringLiteral("failure"));
    QCOMPARE(attempt.value("errorKind").toString(), kind);
    QCOMPARE(attempt.value("errorMessage").toString(), message);
    QCOMPARE(attempt.value("cause").toString(), cause);
    // The same step in both rows: the fault is set on the probe endpoint, and an unreachable
    // service already fails there.
    QCOMPARE(attempt.value("errorStep").toString(), QStringLiteral("kpellix_probe"));
    QVERIFY(attempt.value("time").toObject().value("ms").toDouble() >= before);
    // Exactly one, because syncOnce() stops the host after its first workflow and the hourly
    // interval brings no second attempt.
    QCOMPARE(sync.value("failedAttempts").toInt(), 1);
    // The home synced before the 403 keeps the time of that success.
    QCOMPARE(sync.value("lastSuccess").isNull(), fault == 0);
    QCOMPARE(sync.value("stale").toBool(), false);
    QCOMPARE(sync.value("staleAfterSeconds").toInt(), 86400);
    // The events keep their fields: the workflow still ended as a completion.
    QCOMPARE(project.value("lastWorkflow").toObject().value("terminating_cause").toString(),
             QStringLiteral("Completion"));

    const khosttool::Result human = khosttool::run(home, {"status"});
    QCOMPARE(human.exitCode, 0);
    const QString text = QString::fromUtf8(human.out);
    // The line break belongs to the text looked for, so extra words after the state would fail the
    // check.
    QVERIFY2(text.contains(QStringLiteral("  sync: %1\n").arg(state)), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("failed (StartupRequest): %1\n").arg(cause)),
             qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("failed attempts since: 1\n")), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("stored data older than 86400 s: no\n")),
             qPrintable(text));
}

void TestTargetedSync::syncStateOfTheReadingApi()
{
    QTemporaryDir dir;
    // Version 3 gives "limit.max" to lang fr as well as de, so this home reads "20" once it has
    // synced.
    QVERIFY(makeHome(dir, {QStringLiteral("lang=fr"), QStringLiteral("channel=dev")}));
    QVERIFY(khosttest::runtime().open(dir.path()));
    khost::KSyncMonitor monitor;
    // The monitor lives in this process while another process does the syncs. The signal carries
    // the project first and its KSyncStatus second.
    QSignalSpy changes(&monitor, &khost::KSyncMonitor::syncStateChanged);
    QCOMPARE(monitor.status(kProject).state, KSyncStatus::State::NeverSynced);
    KConfigReader::Status status = KConfigReader::Status::Found;
    KConfigReader(kProject).text(QStringLiteral("feature.theme"), QString(), &status);
    QCOMPARE(status, KConfigReader::Status::NeverSynced);
    // Nothing syncs this home yet: the wait ends at its time-out.
    QVERIFY(!monitor.waitForFirstVersion(kProject, 300));

    {
        RunningHost host;
        QVERIFY(host.start(dir.path()));
        QVERIFY(monitor.waitForFirstVersion(kProject, 30000));
        // A stored version and a Fresh state are waited for separately, since the first may be
        // visible before the monitor has reported the second.
        QTRY_VERIFY_WITH_TIMEOUT(
            !changes.isEmpty() &&
                changes.last().at(1).value<KSyncStatus>().state == KSyncStatus::State::Fresh,
            30000);
        host.stop();
    }
    QCOMPARE(changes.last().at(0).toLongLong(), kProject);
    const KSyncStatus fresh = monitor.status(kProject);
    QCOMPARE(fresh.state, KSyncStatus::State::Fresh);
    QCOMPARE(fresh.storedVersion, qint64(3));
    QVERIFY(fresh.lastSuccessMs > 0);
    QCOMPARE(fresh.failedAttempts, 0);
    QCOMPARE(KConfigReader(kProject).text(QStringLiteral("limit.max"), QString(), &status),
             QStringLiteral("20"));
    QCOMPARE(status, KConfigReader::Status::Found);
    // A day after that success the data is stale.
    const KSyncStatus later =
        KSyncStatus::read(kProject, fresh.lastSuccessMs + fresh.staleAfterMs + 1);
    // The time to judge by is passed to read(), so one millisecond past the limit can be tested
    // without waiting for it.
    QCOMPARE(later.state, KSyncStatus::State::Stale);
    QVERIFY(later.stale);
    // A time-out of 0 is enough now, because a version is already stored.
    QVERIFY(monitor.waitForFirstVersion(kProject, 0));

    // The next attempt is refused by the service.
    armProbeFault(403);
    // The spy still holds the signals of the first run, so the wait below needs this count to
    // recognise a new one.
    const int seen = changes.size();
    {
        RunningHost host;
        QVERIFY(host.start(dir.path()));
        QTRY_VERIFY_WITH_TIMEOUT(changes.size() > seen, 30000);
        host.stop();
    }
    // Cleared ahead of the comparisons, since the first one that fails ends the test.
    clearFaults();
    const KSyncStatus failed = changes.last().at(1).value<KSyncStatus>();
    QCOMPARE(failed.state, KSyncStatus::State::Error);
    QCOMPARE(failed.causeText(), QStringLiteral("HTTP 403"));
    QCOMPARE(failed.failedAttempts, 1);
    // A failed attempt must leave the time of the last success alone, as the age of the data is
    // measured from it.
    QCOMPARE(failed.lastSuccessMs, fresh.lastSuccessMs);
    QCOMPARE(failed.storedVersion, qint64(3));
    // The stored data is still read: an error is no reason to hide it.
    QCOMPARE(KConfigReader(kProject).text(QStringLiteral("limit.max")), QStringLiteral("20"));
}

// Supplies the program's main. The class is declared in a .cpp file with Q_OBJECT, so its moc
// output has to be included after it.
KPELLIX_HOST_TEST_MAIN(TestTargetedSync)
#include "tst_targetedsync.moc"
