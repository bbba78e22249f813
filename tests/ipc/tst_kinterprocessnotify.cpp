// The notify record between real processes on one host home: this test process and
// helper processes (notifyhelper) started with QProcess.
#include "ipc/kcrossprocessnotify.h"
#include "ipc/kcrossprocessnotifykicimpl.h"
#include "ipc/kinterprocessnotify.h"
#include "ipc/knotifysettings.h"

#include <khost/hostruntime.h>
#include <khosttestmain.h>
#include <runlib/kpluginssettings.h>
#include "khosttestruntime.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>
#include <QtTest>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <time.h>

namespace {

qint64 monotonicNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

QString helperPath()
{
    return qEnvironmentVariable("KPELLIX_BIN_DIR") + QStringLiteral("/kpellix_ipc_notifyhelper");
}

// One helper process and the lines it printed so far.
class Helper
{
public:
    bool start(const QStringList& arguments)
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(
            helperPath(),
            QStringList{QStringLiteral("--home"), khosttest::runtime().home()} + arguments);
        return m_process.waitForStarted(10000);
    }
    ~Helper()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.closeWriteChannel();
            if (!m_process.waitForFinished(10000))
                m_process.kill();
            m_process.waitForFinished(10000);
        }
    }
    QStringList lines()
    {
        while (m_process.canReadLine())
            m_lines << QString::fromUtf8(m_process.readLine()).trimmed();
        return m_lines;
    }
    bool hasLine(const QString& line) { return lines().contains(line); }
    // Index of the first line starting with `prefix` at or after `from`, -1 when none.
    int indexOf(const QString& prefix, int from = 0)
    {
        const QStringList all = lines();
        for (int i = from; i < all.size(); ++i) {
            if (all.at(i).startsWith(prefix))
                return i;
        }
        return -1;
    }
    QProcess& process() { return m_process; }

private:
    QProcess m_process;
    QStringList m_lines;
};

QStringList watchArguments(qint64 projectId)
{
    return {QStringLiteral("--project"), QString::number(projectId), QStringLiteral("--mode"),
            QStringLiteral("watch")};
}

}  // namespace

class TestKInterProcessNotify : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void storedRecordRoundTrip();
    void channelKeyNamesSettingsFile();
    void changeReachesOtherProcess_data();
    void changeReachesOtherProcess();
    void everyWatcherIsWoken();
    void backToBackWritesNeverLeaveStaleRecord();
    void killedWriterLeavesOldOrNewRecord();
    void destroyWhileDeliveringWaitsForCallback();

private:
    qint64 m_nextProject = 100;
};

void TestKInterProcessNotify::initTestCase()
{
    QVERIFY(!khosttest::runtime().home().isEmpty());
    QVERIFY2(QFileInfo(helperPath()).isExecutable(), qPrintable(helperPath()));
}

void TestKInterProcessNotify::storedRecordRoundTrip()
{
    const qint64 project = m_nextProject++;
    KInterProcessNotify notify(project);
    QCOMPARE(notify.cachedNotifyData(), KNotifyData());
    QCOMPARE(notify.readNotifyData(), KNotifyData());
    const KNotifyData data{1766400000123, 42, 1766400000456};
    notify.writeNotifyData(data);
    QCOMPARE(notify.readNotifyData(), data);
    {
        KNotifySettings settings(project);
        QCOMPARE(settings.group(), QStringLiteral("kpellix/%1/notify").arg(project));
        QCOMPARE(settings.value(QStringLiteral("notify")).toString(),
                 QStringLiteral("{\"configDataVersion\":42,\"idsUpdateTime\":1766400000456,"
                                "\"nextRequestTime\":1766400000123}"));
        settings.setValue(QStringLiteral("notify"), QStringLiteral("{\"nextRequestTime\":7}"));
    }
    QCOMPARE(notify.readNotifyData(), (KNotifyData{7, 0, 0}));
    // A new object starts from what is stored.
    KInterProcessNotify second(project);
    QCOMPARE(second.cachedNotifyData(), (KNotifyData{7, 0, 0}));
}

void TestKInterProcessNotify::channelKeyNamesSettingsFile()
{
    KNotifySettings settings(60);
    QCOMPARE(settings.channelKey(),
             QFileInfo(runlib::KPluginsSettings::settingsFilePath()).absoluteFilePath());
    QCOMPARE(QFileInfo(settings.channelKey()).absolutePath(),
             QDir(khosttest::runtime().configDir()).absolutePath());
}

void TestKInterProcessNotify::changeReachesOtherProcess_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("expected");  // B's line before its first wake-up; empty: none
    QTest::newRow("setNextRequestTime") << "setNextRequestTime"
                                        << "requestTimeUpdated 2000";
    QTest::newRow("setNotifyData with new version") << "setNotifyData"
                                                    << "configUpdated 3000";
    QTest::newRow("setNextRequestTimeAndIdsUpdateTime") << "setIds"
                                                        << "configUpdated 4000";
    QTest::newRow("other value of the same file") << "other"
                                                  << "";
    QTest::newRow("same record written again") << "same"
                                               << "";
}

void TestKInterProcessNotify::changeReachesOtherProcess()
{
    QFETCH(QString, action);
    QFETCH(QString, expected);
    const qint64 project = m_nextProject++;
    const KNotifyData initial{1000, 5, 7};
    KInterProcessNotify a(project);
    a.setNotifyData(initial);
    QSignalSpy aTime(&a, &KInterProcessNotify::requestTimeUpdated);
    QSignalSpy aConfig(&a, &KInterProcessNotify::configUpdated);
    int aWakes = 0;
    auto* aChannel = a.findChild<KCrossProcessNotify*>();
    QVERIFY(aChannel);
    connect(
        aChannel, &KCrossProcessNotify::notify, this, [&] { ++aWakes; }, Qt::QueuedConnection);

    Helper b;
    QVERIFY(b.start(watchArguments(project)));
    QTRY_VERIFY_WITH_TIMEOUT(b.hasLine(QStringLiteral("ready")), 20000);
    const int aWakesBefore = aWakes;

    if (action == QLatin1String("setNextRequestTime")) {
        a.setNextRequestTime(2000);
    } else if (action == QLatin1String("setNotifyData")) {
        a.setNotifyData(KNotifyData{3000, 6, 7});
    } else if (action == QLatin1String("setIds")) {
        a.setNextRequestTimeAndIdsUpdateTime(4000, 8);
    } else if (action == QLatin1String("other")) {
        runlib::KPluginsSettings settings;
        settings.setValue(QStringLiteral("kpellix/%1/other").arg(project), 42);
    } else {
        a.writeNotifyData(initial);
    }

    QTRY_VERIFY_WITH_TIMEOUT(b.indexOf(QStringLiteral("wake ")) >= 0, 20000);
    const QStringList bLines = b.lines();
    const QStringList beforeWake = bLines.mid(1, b.indexOf(QStringLiteral("wake ")) - 1);
    QCOMPARE(beforeWake, expected.isEmpty() ? QStringList() : QStringList{expected});
    // Later wake-ups of the same write (the file may be saved in more than one step)
    // bring nothing more.
    for (const QString& line : bLines.mid(1)) {
        if (!line.startsWith(QLatin1String("wake ")))
            QCOMPARE(line, expected);
    }
    // The writer's own channel woke as well, and its handler, run before this count,
    // stayed silent.
    QTRY_VERIFY_WITH_TIMEOUT(aWakes > aWakesBefore, 20000);
    QCOMPARE(aTime.count(), 0);
    QCOMPARE(aConfig.count(), 0);
}

void TestKInterProcessNotify::everyWatcherIsWoken()
{
    const qint64 project = m_nextProject++;
    KInterProcessNotify a(project);
    a.setNotifyData(KNotifyData{1000, 1, 1});
    std::vector<std::unique_ptr<Helper>> watchers;
    for (int i = 0; i < 8; ++i) {
        watchers.push_back(std::make_unique<Helper>());
        QVERIFY(watchers.back()->start(watchArguments(project)));
    }
    for (auto& w : watchers)
        QTRY_VERIFY_WITH_TIMEOUT(w->hasLine(QStringLiteral("ready")), 30000);
    a.setNotifyData(KNotifyData{5555, 2, 1});
    for (auto& w : watchers) {
        QTRY_VERIFY_WITH_TIMEOUT(w->hasLine(QStringLiteral("configUpdated 5555")), 30000);
        QCOMPARE(w->lines().filter(QStringLiteral("Updated")).size(), 1);
    }
}

void TestKInterProcessNotify::backToBackWritesNeverLeaveStaleRecord()
{
    const qint64 project = m_nextProject++;
    const int count = 1000;
    const qint64 base = 100000;  // every version has six digits: records of one size
    const qint64 time = 1766400000000;
    KInterProcessNotify b(project);

    // A second channel on the same key drives b's handler with a known time: each
    // wake-up is stamped before its handler is posted, so the handler's read comes after
    // the stamp and must see every write A had finished by then.
    KCrossProcessNotifyKicImpl probe(KNotifySettings(project).channelKey());
    struct Wake
    {
        qint64 stampNs;
        qint64 version;
    };
    std::mutex stampMutex;
    std::vector<qint64> pendingStamps;
    std::vector<Wake> wakes;
    size_t nextStamp = 0;
    connect(
        &probe, &KCrossProcessNotify::notify, &probe,
        [&] {
            std::lock_guard<std::mutex> lock(stampMutex);
            pendingStamps.push_back(monotonicNs());
        },
        Qt::DirectConnection);
    connect(&probe, &KCrossProcessNotify::notify, &b, &KInterProcessNotify::onNotifyChangeInternal,
            Qt::QueuedConnection);
    connect(
        &probe, &KCrossProcessNotify::notify, this,
        [&] {
            qint64 stamp = 0;
            {
                std::lock_guard<std::mutex> lock(stampMutex);
                stamp = pendingStamps.at(nextStamp++);
            }
            wakes.push_back(Wake{stamp, b.cachedNotifyData().configDataVersion});
        },
        Qt::QueuedConnection);
    probe.start();
    QVERIFY(probe.isWatching());

    Helper a;
    QVERIFY(a.start({QStringLiteral("--project"), QString::number(project),
                     QStringLiteral("--mode"), QStringLiteral("write"), QStringLiteral("--count"),
                     QString::number(count), QStringLiteral("--base"), QString::number(base),
                     QStringLiteral("--time"), QString::number(time)}));
    QTRY_VERIFY_WITH_TIMEOUT(a.process().state() == QProcess::NotRunning, 120000);
    QCOMPARE(a.process().exitCode(), 0);
    const QStringList written = a.lines();
    QCOMPARE(written.size(), count);

    const KNotifyData last{time, base + count, 0};
    QTRY_COMPARE_WITH_TIMEOUT(b.cachedNotifyData(), last, 30000);
    QVERIFY(!wakes.empty());

    std::vector<qint64> doneAt;
    for (const QString& line : written) {
        const QStringList parts = line.split(QLatin1Char(' '));
        QCOMPARE(parts.size(), 3);
        doneAt.push_back(parts.at(2).toLongLong());
    }
    size_t finished = 0;  // writes finished before the current stamp
    qint64 previous = 0;
    for (const Wake& wake : wakes) {
        while (finished < doneAt.size() && doneAt[finished] < wake.stampNs)
            ++finished;
        const qint64 newestFinished = finished == 0 ? 0 : base + qint64(finished);
        QVERIFY2(wake.version >= newestFinished,
                 qPrintable(QStringLiteral("woken after write %1 but holding %2")
                                .arg(newestFinished)
                                .arg(wake.version)));
        QVERIFY(wake.version >= previous);
        previous = wake.version;
    }
    qInfo("%d writes, %d wake-ups", count, int(wakes.size()));
}

// A writer killed at any moment of its saves (SIGKILL, some microseconds to milliseconds
// into a run of back-to-back records) leaves the settings file whole: the other values
// in it are still there and the notify record is one the writer wrote in full, never
// older than the one found after the previous kill.
void TestKInterProcessNotify::killedWriterLeavesOldOrNewRecord()
{
    const qint64 project = m_nextProject++;
    const qint64 time = 1766400000000;
    const int count = 100000;  // far more than a writer gets through before it is killed
    const QString neighbour = QStringLiteral("kpellix/%1/other").arg(project);
    {
        runlib::KPluginsSettings settings;
        settings.setValue(neighbour, QStringLiteral("kept"));
    }
    const QString path = runlib::KPluginsSettings::settingsFilePath();
    qint64 previous = 0;
    const int kills = 12;
    for (int round = 0; round < kills; ++round) {
        const qint64 base = qint64(round + 1) * 1000000;
        Helper a;
        QVERIFY(
            a.start({QStringLiteral("--project"), QString::number(project),
                     QStringLiteral("--mode"), QStringLiteral("write"), QStringLiteral("--count"),
                     QString::number(count), QStringLiteral("--base"), QString::number(base),
                     QStringLiteral("--time"), QString::number(time)}));
        // Killed once it has saved at least one record of this round, a little later
        // each round so that the kill falls on different steps of a save.
        KInterProcessNotify reader(project);
        QTRY_VERIFY_WITH_TIMEOUT(reader.readNotifyData().configDataVersion > base, 20000);
        QThread::usleep(static_cast<unsigned long>(137 * round));
        a.process().kill();
        QVERIFY(a.process().waitForFinished(10000));
        QCOMPARE(a.process().exitStatus(), QProcess::CrashExit);

        QVERIFY(QFileInfo(path).size() > 0);
        KNotifySettings settings(project);
        const QString text = settings.value(QStringLiteral("notify")).toString();
        const QJsonObject record = QJsonDocument::fromJson(text.toUtf8()).object();
        QVERIFY2(record.size() == 3, qPrintable(text));
        const qint64 version = qint64(record.value(QStringLiteral("configDataVersion")).toDouble());
        QCOMPARE(qint64(record.value(QStringLiteral("nextRequestTime")).toDouble()), time);
        QVERIFY2(version > base && version <= base + count, qPrintable(text));
        QVERIFY(version > previous);
        previous = version;
        QCOMPARE(runlib::KPluginsSettings().value(neighbour).toString(), QStringLiteral("kept"));
    }
}

void TestKInterProcessNotify::destroyWhileDeliveringWaitsForCallback()
{
    const qint64 project = m_nextProject++;
    auto* notify = new KInterProcessNotify(project);
    auto* channel = notify->findChild<KCrossProcessNotify*>();
    QVERIFY(channel);
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false;
    bool destroying = false;
    bool once = false;
    QStringList order;
    KNotifyData seenLate;
    // Direct: runs on the wait thread, inside the delivery of the change.
    connect(
        channel, &KCrossProcessNotify::notify, channel,
        [&, notify] {
            {
                std::unique_lock<std::mutex> lock(mutex);
                if (once)
                    return;
                once = true;
                entered = true;
                cv.notify_all();
                cv.wait_for(lock, std::chrono::seconds(10), [&] { return destroying; });
            }
            // Time for the destructor to run ahead if it would not wait; then the notify
            // object is used: a premature free shows up under the address sanitizer.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            seenLate = notify->cachedNotifyData();
            std::lock_guard<std::mutex> lock(mutex);
            order << QStringLiteral("callback returned");
        },
        Qt::DirectConnection);

    // Another process's write starts the delivery.
    Helper writer;
    QVERIFY(writer.start({QStringLiteral("--project"), QString::number(project),
                          QStringLiteral("--mode"), QStringLiteral("write"),
                          QStringLiteral("--count"), QStringLiteral("1"), QStringLiteral("--base"),
                          QStringLiteral("10"), QStringLiteral("--time"), QStringLiteral("77")}));
    {
        std::unique_lock<std::mutex> lock(mutex);
        QVERIFY(cv.wait_for(lock, std::chrono::seconds(20), [&] { return entered; }));
        destroying = true;
        cv.notify_all();
    }
    delete notify;
    {
        std::lock_guard<std::mutex> lock(mutex);
        order << QStringLiteral("destroyed");
    }
    QCOMPARE(order,
             QStringList({QStringLiteral("callback returned"), QStringLiteral("destroyed")}));
    // The cache was still the constructor's: the queued handler never ran.
    QCOMPARE(seenLate, KNotifyData());
    QTRY_VERIFY_WITH_TIMEOUT(writer.process().state() == QProcess::NotRunning, 20000);
}

KPELLIX_HOST_TEST_MAIN(TestKInterProcessNotify)
#include "tst_kinterprocessnotify.moc"
