// RateLimiter with an injected clock: refill arithmetic, retry-after, the pass rule.
#include "http/ratelimiter.h"

#include <QtTest>

using kserver::RateLimiter;

// Time moves only when a test assigns to its local now, in milliseconds, which the limiter reads
// through a reference, so the expected waits are exact and nothing sleeps.
class TestServerRateLimiter : public QObject
{
    Q_OBJECT

private slots:
    void refillAndRetryAfter();
    void passAllowsDebt_data();
    void passAllowsDebt();
    void bucketsAreSeparate();
};

void TestServerRateLimiter::refillAndRetryAfter()
{
    qint64 now = 0;
    RateLimiter limiter(2, 0.5, [&] { return now; });
    qint64 retry = -1;
    QVERIFY(limiter.admit(QStringLiteral("a"), 1, 0, retry));
    QCOMPARE(retry, qint64(0));
    QVERIFY(limiter.admit(QStringLiteral("a"), 1, 0, retry));
    QVERIFY(!limiter.admit(QStringLiteral("a"), 1, 0, retry));
    QCOMPARE(retry, qint64(2));  // one token at 0.5 per second
    now = 1000;
    QVERIFY(!limiter.admit(QStringLiteral("a"), 1, 0, retry));
    // Half a token is back after 1000 ms and the missing half takes 1 s more. The refused calls
    // cost nothing, or the call at 2000 would fail too.
    QCOMPARE(retry, qint64(1));
    now = 2000;
    QVERIFY(limiter.admit(QStringLiteral("a"), 1, 0, retry));
    // A long pause fills the bucket to its capacity, not beyond.
    now = 1000000;
    // 998 s at 0.5 per second would give 499 tokens; the capacity of 2 admits two calls and
    // refuses the third.
    QVERIFY(limiter.admit(QStringLiteral("a"), 1, 0, retry));
    QVERIFY(limiter.admit(QStringLiteral("a"), 1, 0, retry));
    QVERIFY(!limiter.admit(QStringLiteral("a"), 1, 0, retry));
}

void TestServerRateLimiter::passAllowsDebt_data()
{
    QTest::addColumn<int>("pass");
    QTest::addColumn<int>("admittedAfterEmpty");
    QTest::newRow("no pass") << 0 << 0;
    QTest::newRow("local data not found") << 10 << 10;
    QTest::newRow("filters changed") << 5 << 5;
    QTest::newRow("message driven") << 15 << 15;
    QTest::newRow("negative is none") << -3 << 0;
    QTest::newRow("huge is bounded") << 1000000 << RateLimiter::kMaxPass;
}

void TestServerRateLimiter::passAllowsDebt()
{
    QFETCH(int, pass);
    QFETCH(int, admittedAfterEmpty);
    qint64 now = 0;
    RateLimiter limiter(1, 1, [&] { return now; });
    qint64 retry = 0;
    QVERIFY(limiter.admit(QStringLiteral("a"), 1, 0, retry));
    int admitted = 0;
    // The bucket is empty and the clock stands still, so each admission here is debt: pass 10
    // gives ten. The 2000 bound ends the loop if no refusal comes.
    while (limiter.admit(QStringLiteral("a"), 1, pass, retry) && admitted < 2000)
        ++admitted;
    QCOMPARE(admitted, admittedAfterEmpty);
    // The wait runs until the same pass admits again, one token at 1 per second, not until the
    // whole debt is repaid.
    QCOMPARE(retry, qint64(1));
}

void TestServerRateLimiter::bucketsAreSeparate()
{
    qint64 now = 0;
    RateLimiter limiter(1, 1, [&] { return now; });
    qint64 retry = 0;
    // One token per bucket: a further success means another bucket, so address and number form the
    // key together.
    QVERIFY(limiter.admit(QStringLiteral("10.0.0.1"), 60, 0, retry));
    QVERIFY(!limiter.admit(QStringLiteral("10.0.0.1"), 60, 0, retry));
    QVERIFY(limiter.admit(QStringLiteral("10.0.0.1"), 61, 0, retry));
    QVERIFY(limiter.admit(QStringLiteral("10.0.0.2"), 60, 0, retry));
}

QTEST_GUILESS_MAIN(TestServerRateLimiter)
#include "tst_serverratelimiter.moc"
