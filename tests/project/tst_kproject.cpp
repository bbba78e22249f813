// KProject against the real store, the real plug-in settings and the real pool: the
// interval chosen after each kind of workflow end (read back from the project's own log
// line, the scheduler's pending shot and the published notify record), what each outcome
// publishes, the alignment with a time published by another process, and — in a child
// process with one-second intervals, since intervals are read once per process — that the
// timer really fires after the chosen interval. The projects of the main process run on
// a clock of their own that stands at a fixed time, so every published time is exact.

#include "base/kthreadpoolaccess.h"
#include "ipc/kinterprocessnotify.h"
#include "ipc/knotifydata.h"
#include "ipc/knotifysettings.h"
#include "ipc/kpellixsemaphoare.h"
#include "project/kproject.h"
#include "project/krequestscheduler.h"
#include "workflow/krequestworkflow.h"
#include "workflow/krequestworkflowoutcome.h"

#include <applib/kcoreapplication.h>
#include <applib/korlix.h>
#include <applib/kthreadpool.h>
#include <khost/hostruntime.h>
#include <runlib/kcc.h>
#include "khosttestruntime.h"
#include "kstoredids.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <limits>
#include <memory>

namespace {

const char* kTimerChildEnv = "KPX_PROJECT_TIMER_CHILD";
// "<home>;<projectId>;<nextRequestTime>;<configDataVersion>;<idsUpdateTime>": the child
// writes that notify record on that host home, as another host process would.
const char* kWriterChildEnv = "KPX_PROJECT_WRITER_CHILD";

const QString kRequestIntervalKey =
    QStringLiteral("zavazezaz/plugins/kpellix/request_interval_secs");
const QString kMinIntervalKey =
    QStringLiteral("zavazezaz/plugins/kpellix/min_request_interval_secs");
const QString kMaxIntervalKey =
    QStringLiteral("zavazezaz/plugins/kpellix/max_request_interval_secs");

// The time the projects' clock shows: 2026-01-01 00:00:00 UTC.
constexpr qint64 kNow = 1767225600000;

// Intervals are read once per process: the keys go into the store before any project
// exists. No network module is found in an empty plug-in folder, so a workflow that a
// timer shot starts fails fast in its first task instead of reaching out.
bool prepareHost(int requestSecs, int minSecs, int maxSecs, const QString& emptyPluginDir)
{
    khosttest::runtime().setPluginDir(emptyPluginDir);
    return runlib::kcc::flushWrite(kRequestIntervalKey, requestSecs) &&
           runlib::kcc::flushWrite(kMinIntervalKey, minSecs) &&
           runlib::kcc::flushWrite(kMaxIntervalKey, maxSecs);
}

QString readLog()
{
    QFile file(khosttest::runtime().logFile());
    if (!file.open(QIODevice::ReadOnly)) {
        return QString();
    }
    return QString::fromUtf8(file.readAll());
}

// The intervals the project logged, in order ("request interval: %1 ms").
QList<qint64> loggedIntervals(qint64 projectId)
{
    const QRegularExpression re(
        QStringLiteral(
            "KProject::resetRequestInterval@\\d+, projectId: %1, request interval: (-?\\d+) ms")
            .arg(projectId));
    QList<qint64> intervals;
    auto it = re.globalMatch(readLog());
    while (it.hasNext()) {
        intervals.append(it.next().captured(1).toLongLong());
    }
    return intervals;
}

qint64 lastLoggedInterval(qint64 projectId)
{
    const QList<qint64> intervals = loggedIntervals(projectId);
    return intervals.isEmpty() ? -1 : intervals.last();
}

KNotifyData storedRecord(qint64 projectId)
{
    KNotifySettings settings(projectId);
    return KNotifyData::fromText(settings.value(QStringLiteral("notify")).toString());
}

void storeRecord(qint64 projectId, const KNotifyData& data)
{
    KNotifySettings settings(projectId);
    settings.setValue(QStringLiteral("notify"), data.toText());
}

// Whether the scheduler's pending shot belongs to an interval. The timer is a coarse
// one: Qt may move its shot by up to 5 % of the interval either way.
bool armedFor(int remaining, qint64 interval)
{
    const qint64 slack = interval / 20 + 5;
    return remaining >= 0 && remaining >= interval - slack - 5000 && remaining <= interval + slack;
}

// Module 3 of the project as the host's data source would find it in the data store.
bool storeModule(qint64 projectId, const QString& value, const QString& md5)
{
    runlib::kcc::WriteOptions options;
    options.store = QStringLiteral("kpx_%1_data").arg(projectId);
    return runlib::kcc::flushWrite(QStringLiteral("3/md5"), md5, {}, {}, options) &&
           runlib::kcc::flushWrite(QStringLiteral("3/value"), value, {}, {}, options) &&
           (khosttest::currentIdsOf(projectId) == QByteArray("[3]") ||
            khosttest::storeIdsList(projectId, {3}));
}

QString hostModuleValue(qint64 projectId)
{
    const QSharedPointer<applib::KOrlixData> data =
        applib::KOrlix::getInstance()->getData(projectId, 3);
    return data ? data->value : QString();
}

void waitForPool()
{
    threadPool()->waitForDone();
}

}  // namespace

class TestKProject : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void intervalAfterWorkflowEnd_data();
    void intervalAfterWorkflowEnd();
    void startupIntervalsAreDrawnAtRandom();
    void publishedRecord_data();
    void publishedRecord();
    void requestTimeUpdated_data();
    void requestTimeUpdated();
    void configUpdatedLogsInOrder();
    void recordOfAnotherProcess_data();
    void recordOfAnotherProcess();
    void lockRefusedArmsFallbackOnceAndRealigns();
    void timerFiresAfterChosenInterval();

private:
    std::shared_ptr<KProject> newProject();
    std::shared_ptr<KProject> newProject(qint64 projectId);
    // Writes the project's notify record from a child process on this host home, as the
    // process holding the request lock would.
    void writeRecordInChild(qint64 projectId, qint64 nextRequestTime, qint64 configDataVersion);

    QTemporaryDir m_pluginDir;
    qint64 m_nextId = 1000;
};

namespace {
constexpr qint64 kD = 2400000;  // request_interval_secs 2400
constexpr qint64 kMin = 600000;
constexpr qint64 kMax = 1200000;
}  // namespace

void TestKProject::initTestCase()
{
    QVERIFY(m_pluginDir.isValid());
    QVERIFY(prepareHost(2400, 600, 1200, m_pluginDir.path()));
}

std::shared_ptr<KProject> TestKProject::newProject()
{
    // A project id of its own per case keeps the notify records and log lines apart.
    return newProject(++m_nextId);
}

std::shared_ptr<KProject> TestKProject::newProject(qint64 projectId)
{
    return std::make_shared<KProject>(projectId, [] { return kNow; });
}

void TestKProject::intervalAfterWorkflowEnd_data()
{
    QTest::addColumn<bool>("isError");
    QTest::addColumn<int>("requestType");
    QTest::addColumn<qint64>("retryDelay");
    QTest::addColumn<qint64>("low");   // inclusive
    QTest::addColumn<qint64>("high");  // exclusive

    QTest::newRow("start-up outcome: random in [m, M)")
        << false << int(KRequestWorkflow::StartupRequest) << qint64(0) << kMin << kMax;
    QTest::newRow("scheduled outcome: D")
        << false << int(KRequestWorkflow::ScheduledRequest) << qint64(0) << kD << kD + 1;
    QTest::newRow("message-driven outcome: D")
        << false << int(KRequestWorkflow::MessageDriven) << qint64(0) << kD << kD + 1;
    QTest::newRow("filter-change outcome: D")
        << false << int(KRequestWorkflow::FilterChange) << qint64(0) << kD << kD + 1;
    QTest::newRow("error, retry delay below D: the delay")
        << true << int(KRequestWorkflow::ScheduledRequest) << qint64(60000) << qint64(60000)
        << qint64(60001);
    QTest::newRow("error, retry delay D - 1: the delay")
        << true << int(KRequestWorkflow::MessageDriven) << kD - 1 << kD - 1 << kD;
    QTest::newRow("error, retry delay 0: D")
        << true << int(KRequestWorkflow::ScheduledRequest) << qint64(0) << kD << kD + 1;
    QTest::newRow("error, retry delay equal to D: D")
        << true << int(KRequestWorkflow::ScheduledRequest) << kD << kD << kD + 1;
    QTest::newRow("error, retry delay above D: D")
        << true << int(KRequestWorkflow::FilterChange) << qint64(50LL * 24 * 3600 * 1000) << kD
        << kD + 1;
    QTest::newRow("error, negative retry delay: D")
        << true << int(KRequestWorkflow::ScheduledRequest) << qint64(-5000) << kD << kD + 1;
    QTest::newRow("start-up error: random whatever the retry delay")
        << true << int(KRequestWorkflow::StartupRequest) << qint64(60000) << kMin << kMax;
}

void TestKProject::intervalAfterWorkflowEnd()
{
    QFETCH(bool, isError);
    QFETCH(int, requestType);
    QFETCH(qint64, retryDelay);
    QFETCH(qint64, low);
    QFETCH(qint64, high);

    std::shared_ptr<KProject> project = newProject();
    QVERIFY(!project->scheduler()->isScheduled());

    if (isError) {
        RequestWorkflowError error;
        error.requestType = requestType;
        error.retryDelay = retryDelay;
        project->handleRequestWorkflowError(error);
    } else {
        RequestWorkflowOutcome outcome;
        outcome.requestType = requestType;
        project->handleRequestWorkflowOutcome(outcome);
    }

    const qint64 interval = lastLoggedInterval(project->projectId());
    QVERIFY2(interval >= low && interval < high, qPrintable(QString::number(interval)));

    // The timer was armed with that very interval.
    QVERIFY(project->scheduler()->isScheduled());
    const int remaining = project->scheduler()->remainingTimeMs();
    QVERIFY2(armedFor(remaining, interval),
             qPrintable(QStringLiteral("%1 vs %2").arg(remaining).arg(interval)));

    // And the published next request time is "now + that interval".
    waitForPool();
    QCOMPARE(storedRecord(project->projectId()).nextRequestTime, kNow + interval);
}

void TestKProject::startupIntervalsAreDrawnAtRandom()
{
    std::shared_ptr<KProject> project = newProject();
    RequestWorkflowOutcome outcome;
    outcome.requestType = KRequestWorkflow::StartupRequest;
    for (int i = 0; i < 20; ++i) {
        project->handleRequestWorkflowOutcome(outcome);
    }
    const QList<qint64> intervals = loggedIntervals(project->projectId());
    QCOMPARE(intervals.size(), 20);
    QSet<qint64> distinct;
    for (qint64 interval : intervals) {
        QVERIFY2(interval >= kMin && interval < kMax, qPrintable(QString::number(interval)));
        distinct.insert(interval);
    }
    // Twenty draws from 600000 values: a fixed value would show here.
    QVERIFY2(distinct.size() > 10, qPrintable(QString::number(distinct.size())));
    waitForPool();
}

void TestKProject::publishedRecord_data()
{
    QTest::addColumn<bool>("isError");
    QTest::addColumn<qint64>("configVersion");
    QTest::addColumn<qint64>("idsUpdateTime");
    QTest::addColumn<qint64>("expectedVersion");
    QTest::addColumn<bool>("expectIdsTimeNow");

    // Stored before each case: version 5, ids update time 12345.
    QTest::newRow("ids time 0: only the next request time")
        << false << qint64(9) << qint64(0) << qint64(5) << false;
    QTest::newRow("ids time 0, version 0: only the next request time")
        << false << qint64(0) << qint64(0) << qint64(5) << false;
    QTest::newRow("ids time > 0, version > 0: all three")
        << false << qint64(9) << qint64(777) << qint64(9) << true;
    QTest::newRow("ids time > 0, version 0: next request and ids time")
        << false << qint64(0) << qint64(777) << qint64(5) << true;
    QTest::newRow("error: only the next request time")
        << true << qint64(0) << qint64(0) << qint64(5) << false;
}

void TestKProject::publishedRecord()
{
    QFETCH(bool, isError);
    QFETCH(qint64, configVersion);
    QFETCH(qint64, idsUpdateTime);
    QFETCH(qint64, expectedVersion);
    QFETCH(bool, expectIdsTimeNow);

    const qint64 projectId = ++m_nextId;
    // Stored before the project exists, as another process would have left it.
    storeRecord(projectId, KNotifyData{111, 5, 12345});
    auto project = newProject(projectId);

    if (isError) {
        RequestWorkflowError error;
        error.requestType = KRequestWorkflow::ScheduledRequest;
        project->handleRequestWorkflowError(error);
    } else {
        RequestWorkflowOutcome outcome;
        outcome.requestType = KRequestWorkflow::ScheduledRequest;
        outcome.configVersion = configVersion;
        outcome.idsUpdateTime = idsUpdateTime;
        project->handleRequestWorkflowOutcome(outcome);
    }
    waitForPool();

    const KNotifyData record = storedRecord(projectId);
    QCOMPARE(record.nextRequestTime, kNow + kD);
    QCOMPARE(record.configDataVersion, expectedVersion);
    if (expectIdsTimeNow) {
        // The time the project learnt of the update, not the workflow's own value.
        QCOMPARE(record.idsUpdateTime, kNow);
    } else {
        QCOMPARE(record.idsUpdateTime, qint64(12345));
    }
}

void TestKProject::requestTimeUpdated_data()
{
    QTest::addColumn<bool>("absolute");  // "time" is a time, not an offset from now
    QTest::addColumn<qint64>("time");
    QTest::addColumn<qint64>("expected");
    QTest::addColumn<bool>("tooFar");  // warned about as too far ahead

    QTest::newRow("10 minutes ahead: 600000 ms")
        << false << qint64(600000) << qint64(600000) << false;
    QTest::newRow("a minute past: D") << false << qint64(-60000) << kD << false;
    QTest::newRow("long past: D") << false << qint64(-10LL * 24 * 3600 * 1000) << kD << false;
    QTest::newRow("time 0: D") << true << qint64(0) << kD << false;
    // A record read back with saturation can hold the extremes of 64 bits.
    QTest::newRow("earliest 64-bit time: D")
        << true << std::numeric_limits<qint64>::min() << kD << false;
    // Nothing of this project publishes a time further ahead than max(D, start-up
    // maximum) = D here: a time beyond that counts as now + D.
    QTest::newRow("exactly at the bound: kept") << false << kD << kD << false;
    QTest::newRow("a minute past the bound: D") << false << kD + 60000 << kD << true;
    QTest::newRow("far ahead (50 days): D")
        << false << qint64(50LL * 24 * 3600 * 1000) << kD << true;
    QTest::newRow("latest 64-bit time: D")
        << true << std::numeric_limits<qint64>::max() << kD << true;
}

void TestKProject::requestTimeUpdated()
{
    QFETCH(bool, absolute);
    QFETCH(qint64, time);
    QFETCH(qint64, expected);
    QFETCH(bool, tooFar);

    std::shared_ptr<KProject> project = newProject();
    const KNotifyData recordBefore = storedRecord(project->projectId());
    QVERIFY(QMetaObject::invokeMethod(project.get(), "onRequestTimeUpdated", Qt::DirectConnection,
                                      Q_ARG(qlonglong, absolute ? time : kNow + time)));

    QCOMPARE(lastLoggedInterval(project->projectId()), expected);
    QVERIFY(project->scheduler()->isScheduled());
    // QTimer reports the time left as an int: at the longest interval its whole-second
    // rounding of a long coarse timer pushes the shot just past what an int holds.
    if (expected < std::numeric_limits<qint32>::max()) {
        const int remaining = project->scheduler()->remainingTimeMs();
        QVERIFY2(armedFor(remaining, expected), qPrintable(QString::number(remaining)));
    }
    QVERIFY(readLog().contains(
        QStringLiteral("projectId: %1, request time updated").arg(project->projectId())));
    QCOMPARE(
        readLog().contains(
            QStringLiteral("error: projectId: %1, next request time").arg(project->projectId())),
        tooFar);

    // Aligning with another process's time publishes nothing of its own.
    waitForPool();
    QCOMPARE(storedRecord(project->projectId()), recordBefore);
}

void TestKProject::configUpdatedLogsInOrder()
{
    std::shared_ptr<KProject> project = newProject();
    const qint64 id = project->projectId();

    // The host caches module data per project: the new data shows only after a clear.
    QVERIFY(storeModule(id, QStringLiteral("old"), QStringLiteral("md5-old")));
    QCOMPARE(hostModuleValue(id), QStringLiteral("old"));
    QVERIFY(storeModule(id, QStringLiteral("new"), QStringLiteral("md5-new")));
    QCOMPARE(hostModuleValue(id), QStringLiteral("old"));
    // A mere time alignment leaves the cache alone.
    QVERIFY(QMetaObject::invokeMethod(project.get(), "onRequestTimeUpdated", Qt::DirectConnection,
                                      Q_ARG(qlonglong, kNow + 600000)));
    waitForPool();
    QCOMPARE(hostModuleValue(id), QStringLiteral("old"));

    const int logStart = readLog().size();
    QVERIFY(QMetaObject::invokeMethod(project.get(), "onConfigUpdated", Qt::DirectConnection,
                                      Q_ARG(qlonglong, kNow + 600000)));
    waitForPool();
    QCOMPARE(hostModuleValue(id), QStringLiteral("new"));

    const QString log = readLog().mid(logStart);
    const int configLine = log.indexOf(QStringLiteral("KProject::onConfigUpdated@"));
    const int timeLine = log.indexOf(QStringLiteral("KProject::onRequestTimeUpdated@"));
    const QRegularExpression intervalRe(
        QStringLiteral(
            "KProject::resetRequestInterval@\\d+, projectId: %1, request interval: (\\d+) ms")
            .arg(id));
    const QRegularExpressionMatch intervalMatch = intervalRe.match(log);
    QVERIFY2(configLine >= 0, qPrintable(log));
    QVERIFY(log.contains(QStringLiteral("projectId: %1, config updated").arg(id)));
    QVERIFY(log.contains(QStringLiteral("projectId: %1, request time updated").arg(id)));
    QVERIFY(intervalMatch.hasMatch());
    QVERIFY(configLine < timeLine);
    QVERIFY(timeLine < intervalMatch.capturedStart());
    QCOMPARE(intervalMatch.captured(1).toLongLong(), qint64(600000));
    QVERIFY(armedFor(project->scheduler()->remainingTimeMs(), 600000));
}

void TestKProject::recordOfAnotherProcess_data()
{
    QTest::addColumn<qint64>("configDataVersion");
    QTest::addColumn<bool>("expectConfigUpdated");

    QTest::newRow("next request time only: request time updated") << qint64(0) << false;
    QTest::newRow("new config version: config updated") << qint64(42) << true;
}

void TestKProject::recordOfAnotherProcess()
{
    QFETCH(qint64, configDataVersion);
    QFETCH(bool, expectConfigUpdated);

    std::shared_ptr<KProject> project = newProject();
    const qint64 id = project->projectId();
    const int logStart = readLog().size();
    const QString configLine = QStringLiteral("projectId: %1, config updated").arg(id);
    const QString timeLine = QStringLiteral("projectId: %1, request time updated").arg(id);

    writeRecordInChild(id, kNow + 600000, configDataVersion);
    if (QTest::currentTestFailed()) {
        return;
    }

    // The change reaches this process through the watched settings file.
    QTRY_VERIFY_WITH_TIMEOUT(readLog().mid(logStart).contains(timeLine), 10000);
    QCOMPARE(readLog().mid(logStart).contains(configLine), expectConfigUpdated);
    QCOMPARE(lastLoggedInterval(id), qint64(600000));
    QVERIFY(armedFor(project->scheduler()->remainingTimeMs(), 600000));
    waitForPool();
}

void TestKProject::writeRecordInChild(qint64 projectId, qint64 nextRequestTime,
                                      qint64 configDataVersion)
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kWriterChildEnv), QStringLiteral("%1;%2;%3;%4;0")
                                                         .arg(khosttest::runtime().home())
                                                         .arg(projectId)
                                                         .arg(nextRequestTime)
                                                         .arg(configDataVersion));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), QStringList());
    QVERIFY(child.waitForFinished(30000));
    QVERIFY2(child.exitCode() == 0, child.readAll().constData());
}

void TestKProject::lockRefusedArmsFallbackOnceAndRealigns()
{
    std::shared_ptr<KProject> project = newProject();
    const qint64 id = project->projectId();
    // The holder: another lock object on the project's lock file.
    KPellixSemaphoare holder(QByteArray("kpx_request_semaphore_") + QByteArray::number(id));
    QVERIFY(holder.tryLock());
    const QString refused =
        QStringLiteral("projectId: %1, request lock held by another process").arg(id);
    const QString lockFailed = QStringLiteral("kpx_request_semaphore_%1 lock failed").arg(id);

    // An idle project refused the lock arms its timer with D.
    QVERIFY(!project->scheduler()->isScheduled());
    project->start();
    QTRY_VERIFY(readLog().contains(refused));
    QVERIFY(project->scheduler()->isScheduled());
    QCOMPARE(loggedIntervals(id), QList<qint64>{kD});
    QVERIFY(armedFor(project->scheduler()->remainingTimeMs(), kD));

    // Refused again while the timer runs: the timer is left as it is.
    project->onFilterChanged();
    QTRY_COMPARE(readLog().count(lockFailed), 2);
    QCOMPARE(readLog().count(refused), 1);
    QCOMPARE(loggedIntervals(id), QList<qint64>{kD});

    // The holder publishes its next request time: the timer follows it.
    writeRecordInChild(id, kNow + 600000, 0);
    if (QTest::currentTestFailed()) {
        return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(
        readLog().contains(QStringLiteral("projectId: %1, request time updated").arg(id)), 10000);
    const QList<qint64> intervals = loggedIntervals(id);
    QCOMPARE(intervals, (QList<qint64>{kD, 600000}));
    QVERIFY(armedFor(project->scheduler()->remainingTimeMs(), 600000));
    holder.unlock();
    waitForPool();
}

void TestKProject::timerFiresAfterChosenInterval()
{
    // Intervals of one second need their own process: the values are fixed per process.
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kTimerChildEnv), QStringLiteral("1"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), QStringList());
    QVERIFY(child.waitForFinished(60000));
    const QByteArray out = child.readAll();
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QVERIFY2(child.exitCode() == 0, out.constData());
    QVERIFY2(out.contains("Totals: 6 passed, 0 failed"), out.constData());
}

// ---------------------------------------------------------------------------------
// Child process: D = 2 s, m = M = 1 s.

class TestKProjectTimer : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void startupOutcomeFiresAfterMinimum();
    void equalBoundsGiveTheMinimumEveryTime();
    void retryDelayFiresFirst();
    void startupErrorIgnoresRetryDelay();

private:
    QTemporaryDir m_pluginDir;
};

void TestKProjectTimer::initTestCase()
{
    QVERIFY(m_pluginDir.isValid());
    QVERIFY(prepareHost(2, 1, 1, m_pluginDir.path()));
}

void TestKProjectTimer::startupOutcomeFiresAfterMinimum()
{
    auto project = std::make_shared<KProject>(501);
    QSignalSpy spy(project->scheduler(), &KRequestScheduler::requestScheduled);
    QElapsedTimer clock;
    clock.start();
    RequestWorkflowOutcome outcome;
    outcome.requestType = KRequestWorkflow::StartupRequest;
    project->handleRequestWorkflowOutcome(outcome);
    QCOMPARE(lastLoggedInterval(501), qint64(1000));
    QCOMPARE(spy.count(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 10000);
    // A coarse timer may fire up to 5 % early.
    QVERIFY2(clock.elapsed() >= 950, qPrintable(QString::number(clock.elapsed())));
    waitForPool();
}

void TestKProjectTimer::equalBoundsGiveTheMinimumEveryTime()
{
    auto project = std::make_shared<KProject>(502);
    RequestWorkflowOutcome outcome;
    outcome.requestType = KRequestWorkflow::StartupRequest;
    for (int i = 0; i < 5; ++i) {
        project->handleRequestWorkflowOutcome(outcome);
    }
    QCOMPARE(loggedIntervals(502), QList<qint64>({1000, 1000, 1000, 1000, 1000}));
    waitForPool();
}

void TestKProjectTimer::retryDelayFiresFirst()
{
    auto project = std::make_shared<KProject>(503);
    QSignalSpy spy(project->scheduler(), &KRequestScheduler::requestScheduled);
    QElapsedTimer clock;
    clock.start();
    RequestWorkflowError error;
    error.requestType = KRequestWorkflow::ScheduledRequest;
    error.retryDelay = 300;
    project->handleRequestWorkflowError(error);
    QCOMPARE(lastLoggedInterval(503), qint64(300));
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 10000);
    const qint64 firedAfter = clock.elapsed();
    QVERIFY2(firedAfter >= 285, qPrintable(QString::number(firedAfter)));
    // The shot started a scheduled workflow; without a network module it fails in its
    // first task and the error path re-arms the timer with D.
    QTRY_COMPARE_WITH_TIMEOUT(lastLoggedInterval(503), qint64(2000), 10000);
    QVERIFY(project->scheduler()->isScheduled());
    project->stop();
    waitForPool();
}

void TestKProjectTimer::startupErrorIgnoresRetryDelay()
{
    auto project = std::make_shared<KProject>(504);
    RequestWorkflowError error;
    error.requestType = KRequestWorkflow::StartupRequest;
    error.retryDelay = 300;
    project->handleRequestWorkflowError(error);
    QCOMPARE(lastLoggedInterval(504), qint64(1000));
    waitForPool();
}

static int runWriterChild(const QString& spec, int argc, char** argv)
{
    const QStringList parts = spec.split(QLatin1Char(';'));
    if (parts.size() != 5) {
        return 2;
    }
    applib::KCoreApplication app(argc, argv, parts.at(0));
    KInterProcessNotify notify(parts.at(1).toLongLong());
    notify.writeNotifyData(
        KNotifyData{parts.at(2).toLongLong(), parts.at(3).toLongLong(), parts.at(4).toLongLong()});
    return 0;
}

int main(int argc, char** argv)
{
    const QString writerSpec = qEnvironmentVariable(kWriterChildEnv);
    if (!writerSpec.isEmpty()) {
        return runWriterChild(writerSpec, argc, argv);
    }
    QTemporaryDir home;
    applib::KCoreApplication app(argc, argv, home.path());
    if (qEnvironmentVariableIsSet(kTimerChildEnv)) {
        TestKProjectTimer tc;
        char* childArgv[] = {argv[0], nullptr};
        return QTest::qExec(&tc, 1, childArgv);
    }
    TestKProject tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_kproject.moc"
