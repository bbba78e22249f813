// Interval arithmetic of the request timer, without clocks or timers.

#include "project/kintervalpolicy.h"

#include <QtTest>
#include <limits>

class TestKIntervalPolicy : public QObject
{
    Q_OBJECT
private slots:
    void bounded_data();
    void bounded();
    void random_data();
    void random();
    void foreign_data();
    void foreign();
    void pushRetry_data();
    void pushRetry();
};

void TestKIntervalPolicy::bounded_data()
{
    QTest::addColumn<qint64>("interval");
    QTest::addColumn<qint64>("defaultInterval");
    QTest::addColumn<qint64>("expected");
    const qint64 max32 = std::numeric_limits<qint32>::max();
    QTest::newRow("plain") << qint64(60000) << qint64(3600000) << qint64(60000);
    QTest::newRow("zero fires at once") << qint64(0) << qint64(3600000) << qint64(0);
    QTest::newRow("negative takes the default") << qint64(-1) << qint64(3600000) << qint64(3600000);
    QTest::newRow("2^31 is cut to the timer's range")
        << (qint64(1) << 31) << qint64(3600000) << max32;
    QTest::newRow("50 days is cut, not wrapped")
        << qint64(50) * 86400000 << qint64(3600000) << max32;
    QTest::newRow("default beyond range is cut") << qint64(-5) << (qint64(1) << 40) << max32;
    QTest::newRow("largest value the timer takes") << max32 << qint64(1) << max32;
}

void TestKIntervalPolicy::bounded()
{
    QFETCH(qint64, interval);
    QFETCH(qint64, defaultInterval);
    QFETCH(qint64, expected);
    QCOMPARE(kintervalpolicy::boundedInterval(interval, defaultInterval), expected);
}

void TestKIntervalPolicy::random_data()
{
    QTest::addColumn<qint64>("minimum");
    QTest::addColumn<qint64>("maximum");
    QTest::addColumn<quint32>("r");
    QTest::addColumn<qint64>("expected");
    const qint64 m = 1800000;
    const qint64 M = 3600000;
    QTest::newRow("r 0 gives the minimum") << m << M << quint32(0) << m;
    QTest::newRow("r max stays below the maximum")
        << m << M << std::numeric_limits<quint32>::max() << M - 1;
    QTest::newRow("r half is the middle") << m << M << quint32(1u << 31) << (m + M) / 2;
    QTest::newRow("equal bounds") << qint64(600000) << qint64(600000) << quint32(12345)
                                  << qint64(600000);
    QTest::newRow("maximum below minimum gives the minimum")
        << M << m << std::numeric_limits<quint32>::max() << M;
    QTest::newRow("bounds beyond the timer's range are cut")
        << (qint64(1) << 33) << (qint64(1) << 34) << std::numeric_limits<quint32>::max()
        << qint64(std::numeric_limits<qint32>::max());
}

void TestKIntervalPolicy::random()
{
    QFETCH(qint64, minimum);
    QFETCH(qint64, maximum);
    QFETCH(quint32, r);
    QFETCH(qint64, expected);
    QCOMPARE(kintervalpolicy::randomInterval(minimum, maximum, r), expected);
}

void TestKIntervalPolicy::foreign_data()
{
    QTest::addColumn<qint64>("next");
    QTest::addColumn<qint64>("expected");
    // now 10^12, regular interval 1 h, bound 2 h (a start-up maximum above the regular one).
    const qint64 now = 1000000000000LL;
    const qint64 regular = 3600000;
    const qint64 bound = 7200000;
    QTest::newRow("just ahead: kept") << now + 60000 << qint64(60000);
    QTest::newRow("now: fires at once") << now << qint64(0);
    QTest::newRow("exactly at the bound: kept") << now + bound << bound;
    // 7200001 ms ahead falls back to 3600000 rather than being cut to the bound.
    QTest::newRow("1 ms past the bound: regular") << now + bound + 1 << regular;
    QTest::newRow("far ahead (50 days): regular") << now + 50 * 86400000LL << regular;
    QTest::newRow("latest 64-bit time: regular") << std::numeric_limits<qint64>::max() << regular;
    // -1 is no delay but a marker: boundedInterval answers a negative interval with the default.
    QTest::newRow("past: default") << now - 1 << qint64(-1);
    // Here next - now would not fit in 64 bits, so a past time must be told by comparison, not by
    // the sign of the difference.
    QTest::newRow("earliest 64-bit time: default")
        << std::numeric_limits<qint64>::min() << qint64(-1);
}

void TestKIntervalPolicy::foreign()
{
    QFETCH(qint64, next);
    QFETCH(qint64, expected);
    // The literals repeat now, regular and bound from foreign_data; change them together.
    QCOMPARE(kintervalpolicy::foreignInterval(next, 1000000000000LL, 3600000, 7200000), expected);
}

void TestKIntervalPolicy::pushRetry_data()
{
    QTest::addColumn<qint64>("base");
    QTest::addColumn<int>("attempt");
    QTest::addColumn<quint32>("r");
    QTest::addColumn<qint64>("delay");
    QTest::newRow("first, lowest draw") << qint64(1000) << 0 << 0u << qint64(750);
    QTest::newRow("first, middle draw") << qint64(1000) << 0 << 0x80000000u << qint64(1000);
    QTest::newRow("first, highest draw") << qint64(1000) << 0 << 0xffffffffu << qint64(1249);
    QTest::newRow("second doubles") << qint64(1000) << 1 << 0x80000000u << qint64(2000);
    QTest::newRow("third doubles again") << qint64(1000) << 2 << 0x80000000u << qint64(4000);
    QTest::newRow("later ones stay at four times")
        << qint64(1000) << 7 << 0x80000000u << qint64(4000);
    QTest::newRow("largest base, highest draw")
        << qint64(600000) << 19 << 0xffffffffu << qint64(2999999);
}

void TestKIntervalPolicy::pushRetry()
{
    QFETCH(qint64, base);
    QFETCH(int, attempt);
    QFETCH(quint32, r);
    QFETCH(qint64, delay);
    QCOMPARE(kintervalpolicy::pushRetryDelay(base, attempt, r), delay);
}

QTEST_APPLESS_MAIN(TestKIntervalPolicy)

#include "tst_kintervalpolicy.moc"
