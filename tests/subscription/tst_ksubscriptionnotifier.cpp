// Module subscriptions with real receivers on the main thread and module data in the real
// store, read through the host's KOrlix.

#include "khosttestmain.h"
#include "khosttestruntime.h"
#include "kstoredids.h"

#include "base/kthreadpoolaccess.h"
#include "subscription/ksubscriptionnotifier.h"

#include <applib/applib.h>
#include <applib/kthreadpool.h>
#include <khost/hostruntime.h>
#include <runlib/kcc.h>
#include <runlib/runlib.h>

#include <QFile>
#include <QtTest>

namespace {

// Picks the data store, kpx_60_data, and is the first argument expected in each signal.
constexpr qint64 kProject = 60;

// Records the arguments of each signal in order of arrival. The list needs no lock, because the
// slot runs on the main thread when drain() delivers the posted events.
class Receiver : public QObject
{
    Q_OBJECT
public:
    QList<QPair<qint64, qint64>> updates;
public slots:
    void onUpdated(qint64 projectId, qint64 mid) { updates.append({projectId, mid}); }
};

// Stores a module under keys such as 7/value, 7/attrs and 7/md5. A failing QVERIFY here marks the
// test as failed but returns only from this helper, so the calling test goes on.
void writeModule(qint64 mid, const QString& value, const QString& md5)
{
    runlib::kcc::WriteOptions toData;
    toData.store = QStringLiteral("kpx_%1_data").arg(kProject);
    const QString prefix = QString::number(mid);
    QVERIFY(runlib::kcc::flushWrite(prefix + "/value", value, {}, {}, toData));
    QVERIFY(runlib::kcc::flushWrite(prefix + "/attrs", QStringLiteral("{}"), {}, {}, toData));
    QVERIFY(runlib::kcc::flushWrite(prefix + "/md5", md5, {}, {}, toData));
    // The module applies to this client, as a sync would have stored it.
    static QList<qint64> targeted;
    // The list is static and grows over all tests of the process. The whole list is stored each
    // time, so modules of earlier tests stay targeted, and writing the same module again adds no
    // duplicate.
    if (!targeted.contains(mid)) {
        targeted.append(mid);
        QVERIFY(khosttest::storeIdsList(kProject, targeted));
    }
    // Comes after the writes, so that the next read does not get data cached before them.
    applib::clearKPellixDataCache(kProject);
}

// The leading 1 is what Qt's SLOT() macro puts before a signature; a string-based connect needs it
// to recognise a slot.
const QString kSlot = QStringLiteral("1onUpdated(qint64,qint64)");

}  // namespace

class TestKSubscriptionNotifier : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void firstSubscribeSignalsWhenDataExists();
    void changeSignalsEveryReceiverEqualDataNothing();
    void unsubscribeOfOneEndsBoth();
    void invalidInputIsIgnored_data();
    void invalidInputIsIgnored();
    void deadReceiverIsIgnored();
    void unknownSlotLogsZeroAndConnectsNothing();

private:
    // Runs a notifier call on the pool, as the project does, and lets its signals arrive.
    void onPool(std::function<void()> job);
    void drain();
};

// Qt Test runs this before the first test function, so the switch is stored before any notifier
// exists. The unknown slot test depends on it for its log line.
void TestKSubscriptionNotifier::initTestCase()
{
    // Analysis mode (read once per process) enables the subscription log lines.
    QVERIFY(runlib::kcc::flushWrite(
        QStringLiteral("zavazezaz/plugins/kpellix/analysis_mode_switch_on"), true));
}

// The jobs capture locals of the test by reference, so this must not return before drain() has
// seen them finish.
void TestKSubscriptionNotifier::onPool(std::function<void()> job)
{
    postToPool(std::move(job));
    drain();
}

void TestKSubscriptionNotifier::drain()
{
    // Subscription jobs may post notify jobs of their own; wait until all are done.
    threadPool()->waitForDone();
    // Has to follow the wait: only then are the signals of all jobs in the main thread's queue,
    // and no event loop runs here to deliver them.
    QCoreApplication::sendPostedEvents();
}

void TestKSubscriptionNotifier::firstSubscribeSignalsWhenDataExists()
{
    writeModule(7, QStringLiteral("v1"), QStringLiteral("aaaa000011112222"));
    // A marker that the subscribe job has to clear. Without it, the empty state checked below
    // could just mean that nothing was ever set.
    runlib::setCrashState("kpellix_crash_Name", "before");
    KSubscriptionNotifier notifier(kProject);
    Receiver receiver;
    QPointer<QObject> guarded(&receiver);
    onPool([&]() { notifier.subscribe(7, guarded, kSlot); });
    QCOMPARE(receiver.updates, (QList<QPair<qint64, qint64>>{{kProject, 7}}));
    QCOMPARE(runlib::crashState("kpellix_crash_Name"), std::string());

    // A module without data connects but is not signalled.
    Receiver other;
    QPointer<QObject> guardedOther(&other);
    onPool([&]() { notifier.subscribe(8, guardedOther, kSlot); });
    QVERIFY(other.updates.isEmpty());
    // Modules 7 and 8 both count, so a module without data still holds a subscription.
    QCOMPARE(notifier.subscriptionCount(), 2);
}

void TestKSubscriptionNotifier::changeSignalsEveryReceiverEqualDataNothing()
{
    writeModule(11, QStringLiteral("v1"), QStringLiteral("bbbb000011112222"));
    KSubscriptionNotifier notifier(kProject);
    Receiver first;
    Receiver second;
    QPointer<QObject> g1(&first);
    QPointer<QObject> g2(&second);
    onPool([&]() { notifier.subscribe(11, g1, kSlot); });
    onPool([&]() { notifier.subscribe(11, g2, kSlot); });
    // Subscriptions are counted by module, not by receiver: two receivers of module 11 make one.
    QCOMPARE(notifier.subscriptionCount(), 1);
    // The second receiver joined with the data unchanged: not signalled at once.
    QCOMPARE(first.updates.size(), 1);
    QVERIFY(second.updates.isEmpty());

    // Called directly on the main thread, not through onPool(), so it needs its own drain() before
    // the results are read.
    notifier.notifyAll();
    drain();
    QCOMPARE(first.updates.size(), 1);
    QVERIFY(second.updates.isEmpty());

    writeModule(11, QStringLiteral("v2"), QStringLiteral("cccc000011112222"));
    notifier.notifyAll();
    drain();
    const QPair<qint64, qint64> expected{kProject, 11};
    // The first receiver holds two entries, one from subscribing and one from the change to v2;
    // the second holds only the change.
    QCOMPARE(first.updates, (QList<QPair<qint64, qint64>>{expected, expected}));
    QCOMPARE(second.updates, (QList<QPair<qint64, qint64>>{expected}));
}

void TestKSubscriptionNotifier::unsubscribeOfOneEndsBoth()
{
    writeModule(12, QStringLiteral("v1"), QStringLiteral("dddd000011112222"));
    KSubscriptionNotifier notifier(kProject);
    Receiver first;
    Receiver second;
    QPointer<QObject> g1(&first);
    QPointer<QObject> g2(&second);
    onPool([&]() { notifier.subscribe(12, g1, kSlot); });
    onPool([&]() { notifier.subscribe(12, g2, kSlot); });
    // Only the first receiver is passed, yet the count drops to 0 and the second receiver gets
    // nothing for v2 either.
    onPool([&]() { notifier.unsubscribe(12, g1, kSlot); });
    QCOMPARE(notifier.subscriptionCount(), 0);

    // Drops the signal the first receiver got on subscribing. The second joined with unchanged
    // data and has none to drop.
    first.updates.clear();
    writeModule(12, QStringLiteral("v2"), QStringLiteral("eeee000011112222"));
    notifier.notifyAll();
    drain();
    QVERIFY(first.updates.isEmpty());
    QVERIFY(second.updates.isEmpty());
}

void TestKSubscriptionNotifier::invalidInputIsIgnored_data()
{
    QTest::addColumn<qint64>("mid");
    QTest::addColumn<QString>("slot");
    QTest::newRow("module id 0") << qint64(0) << kSlot;
    QTest::newRow("negative module id") << qint64(-3) << kSlot;
    // This is 4294967303. Cut to 32 bits it would be 7, a module that has data, so a narrowing
    // conversion before the range check would show up as a subscription.
    QTest::newRow("module id over 32 bits") << (qint64(1) << 32) + 7 << kSlot;
    QTest::newRow("empty slot") << qint64(7) << QString();
}

void TestKSubscriptionNotifier::invalidInputIsIgnored()
{
    QFETCH(qint64, mid);
    QFETCH(QString, slot);
    // Module 7 has data, so a subscription wrongly accepted for it would signal at once and be
    // noticed.
    writeModule(7, QStringLiteral("v1"), QStringLiteral("aaaa000011112222"));
    KSubscriptionNotifier notifier(kProject);
    Receiver receiver;
    QPointer<QObject> guarded(&receiver);
    onPool([&]() { notifier.subscribe(mid, guarded, slot); });
    QCOMPARE(notifier.subscriptionCount(), 0);
    QVERIFY(receiver.updates.isEmpty());
}

void TestKSubscriptionNotifier::deadReceiverIsIgnored()
{
    KSubscriptionNotifier notifier(kProject);
    auto* receiver = new Receiver;
    QPointer<QObject> guarded(receiver);
    // Deleting the object sets the QPointer to null, so the job starts with a receiver that is
    // already gone.
    delete receiver;
    onPool([&]() { notifier.subscribe(7, guarded, kSlot); });
    QCOMPARE(notifier.subscriptionCount(), 0);
}

void TestKSubscriptionNotifier::unknownSlotLogsZeroAndConnectsNothing()
{
    writeModule(13, QStringLiteral("v1"), QStringLiteral("ffff000011112222"));
    KSubscriptionNotifier notifier(kProject);
    Receiver receiver;
    QPointer<QObject> guarded(&receiver);
    // Must be registered before the connect is tried. It also makes the test fail if Qt never
    // prints the warning, which proves that the connect was attempted.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("No such slot"));
    onPool(
        [&]() { notifier.subscribe(13, guarded, QStringLiteral("1noSuchSlot(qint64,qint64)")); });
    QVERIFY(receiver.updates.isEmpty());

    QFile log(khosttest::runtime().logFile());
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray lines = log.readAll();
    // The failed connect shows as subscribed: 0. If the line is missing, the last 2000 bytes of
    // the log are printed.
    QVERIFY2(lines.contains("mid: 13; slot: 1noSuchSlot(qint64,qint64); subscribed: 0"),
             lines.right(2000).constData());

    // A later change must not reach the receiver either, so the failed connect left nothing behind
    // that could signal it.
    writeModule(13, QStringLiteral("v2"), QStringLiteral("0000000011112222"));
    notifier.notifyAll();
    drain();
    QVERIFY(receiver.updates.isEmpty());
}

KPELLIX_HOST_TEST_MAIN(TestKSubscriptionNotifier)

#include "tst_ksubscriptionnotifier.moc"
