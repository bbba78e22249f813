// The request scheduler's single-shot timer.
#include "project/krequestscheduler.h"

#include <QSignalSpy>
#include <QtTest>

// Counts the scheduler's signal with a spy while the Qt event loop runs, giving each test its own
// scheduler. The cases pin down the idle state, a zero delay, a second call made before the first
// shot fired, and a negative delay. The rule behind the replacement rows is that one scheduler
// holds at most one pending shot, whichever of the two delays is longer.
class TestKRequestScheduler : public QObject
{
    Q_OBJECT
private slots:
    void idleUntilScheduled();
    void zeroFiresOnNextTurn();
    void rescheduleReplacesPendingShot_data();
    void rescheduleReplacesPendingShot();
    void negativeIntervalStillFires();
};

void TestKRequestScheduler::idleUntilScheduled()
{
    KRequestScheduler scheduler;
    QVERIFY(!scheduler.isScheduled());
    QCOMPARE(scheduler.remainingTimeMs(), -1);
}

void TestKRequestScheduler::zeroFiresOnNextTurn()
{
    KRequestScheduler scheduler;
    QSignalSpy spy(&scheduler, &KRequestScheduler::requestScheduled);
    scheduler.schedule(0);
    QCOMPARE(spy.count(), 0);  // not from inside schedule()
    QTRY_COMPARE(spy.count(), 1);
    QVERIFY(!scheduler.isScheduled());  // single shot
    QTest::qWait(50);
    QCOMPARE(spy.count(), 1);
}

void TestKRequestScheduler::rescheduleReplacesPendingShot_data()
{
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("second");
    QTest::addColumn<int>("expectedShots");
    QTest::newRow("long shot replaced by an immediate one") << 3600000 << 0 << 1;
    // The later call wins even when the earlier shot was due first, so no signal may arrive and
    // the hour-long shot stays pending.
    QTest::newRow("immediate shot replaced by a long one") << 0 << 3600000 << 0;
}

void TestKRequestScheduler::rescheduleReplacesPendingShot()
{
    QFETCH(int, first);
    QFETCH(int, second);
    QFETCH(int, expectedShots);
    KRequestScheduler scheduler;
    QSignalSpy spy(&scheduler, &KRequestScheduler::requestScheduled);
    scheduler.schedule(first);
    scheduler.schedule(second);
    // A fixed wait, because the row that expects no signal has no event to wait for.
    QTest::qWait(100);
    QCOMPARE(spy.count(), expectedShots);
    QCOMPARE(scheduler.isScheduled(), expectedShots == 0);
    if (expectedShots == 0) {
        // About 3599900 ms should be left after the wait; the bound leaves ten minutes of slack
        // for slow machines.
        QVERIFY(scheduler.remainingTimeMs() > 3000000);
    }
}

void TestKRequestScheduler::negativeIntervalStillFires()
{
    KRequestScheduler scheduler;
    QSignalSpy spy(&scheduler, &KRequestScheduler::requestScheduled);
    // A delay below zero must not lose the request: the signal still has to come.
    scheduler.schedule(-5);
    QTRY_COMPARE(spy.count(), 1);
}

QTEST_GUILESS_MAIN(TestKRequestScheduler)
#include "tst_krequestscheduler.moc"
