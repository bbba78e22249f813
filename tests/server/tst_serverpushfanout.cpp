// The push fan-out of one event loop against a real hub: each wake-up hands every stream
// the announcements since the last one, once and in order, and streams may leave (their
// own or another's) while they are told.
#include "push/pushfanout.h"
#include "push/pushhub.h"

#include <QtTest>

#include <functional>
#include <vector>

using namespace kserver;

namespace {

class Recorder : public PushFanout::Subscriber
{
public:
    void onAnnouncements(const PushFanout::Batch& batch) override
    {
        std::vector<qint64> seqs;
        for (const PushHub::Announced& a : batch.entries) {
            seqs.push_back(a.seq);
            projects.push_back(a.projectId);
            QVERIFY(a.event.contains("event: pellix"));
        }
        batches.push_back(seqs);
        if (onTold)
            onTold();
    }

    std::vector<std::vector<qint64>> batches;
    std::vector<qint64> projects;
    std::function<void()> onTold;
};

}  // namespace

class TestServerPushFanout : public QObject
{
    Q_OBJECT

private slots:
    void batchPerWakeup();
    void leavingWhileTold_data();
    void leavingWhileTold();
};

void TestServerPushFanout::batchPerWakeup()
{
    PushHub hub;
    PushFanout fanout;
    Recorder a, b;
    fanout.add(&a);
    fanout.add(&b);
    QCOMPARE(fanout.size(), size_t(2));

    fanout.announce(hub);  // nothing announced: nobody is told
    QVERIFY(a.batches.empty());

    QVERIFY(hub.noteVersion(60, 1) != 0);
    fanout.announce(hub);
    QCOMPARE(a.batches, (std::vector<std::vector<qint64>>{{1}}));
    QCOMPARE(b.batches, a.batches);

    // Two announcements before the loop wakes: one batch, in order.
    QVERIFY(hub.noteVersion(61, 1) != 0);
    QVERIFY(hub.noteVersion(60, 2) != 0);
    fanout.announce(hub);
    fanout.announce(hub);  // a second wake-up for the same announcements tells nothing
    QCOMPARE(a.batches, (std::vector<std::vector<qint64>>{{1}, {2, 3}}));
    QCOMPARE(a.projects, (std::vector<qint64>{60, 61, 60}));
    QCOMPARE(b.batches, a.batches);

    fanout.remove(&a);
    fanout.remove(&a);  // twice: harmless
    QCOMPARE(fanout.size(), size_t(1));
    QVERIFY(hub.noteVersion(60, 3) != 0);
    fanout.announce(hub);
    QCOMPARE(a.batches.size(), size_t(2));
    QCOMPARE(b.batches.back(), (std::vector<qint64>{4}));
}

void TestServerPushFanout::leavingWhileTold_data()
{
    // Which of the five subscribers leaves, and whom it takes along, when told.
    QTest::addColumn<int>("leaver");
    QTest::addColumn<int>("alsoGone");
    QTest::newRow("the first, alone") << 0 << -1;
    QTest::newRow("the last, alone") << 4 << -1;
    QTest::newRow("one told already") << 2 << 0;
    QTest::newRow("one not told yet") << 1 << 3;
    QTest::newRow("the last one") << 0 << 4;
}

void TestServerPushFanout::leavingWhileTold()
{
    QFETCH(int, leaver);
    QFETCH(int, alsoGone);
    PushHub hub;
    PushFanout fanout;
    std::vector<Recorder> subscribers(5);
    for (Recorder& r : subscribers)
        fanout.add(&r);
    subscribers[static_cast<size_t>(leaver)].onTold = [&] {
        fanout.remove(&subscribers[static_cast<size_t>(leaver)]);
        if (alsoGone >= 0)
            fanout.remove(&subscribers[static_cast<size_t>(alsoGone)]);
    };
    QVERIFY(hub.noteVersion(60, 1) != 0);
    fanout.announce(hub);
    // Told in the first round: everyone but one taken along before its turn came.
    auto toldFirst = [&](int i) { return i == alsoGone && alsoGone > leaver ? 0 : 1; };
    for (int i = 0; i < 5; ++i)
        QCOMPARE(subscribers[static_cast<size_t>(i)].batches.size(), size_t(toldFirst(i)));
    QCOMPARE(fanout.size(), size_t(alsoGone >= 0 ? 3 : 4));

    // The next wake-up tells exactly those that stayed, once each.
    QVERIFY(hub.noteVersion(60, 2) != 0);
    fanout.announce(hub);
    for (int i = 0; i < 5; ++i) {
        const bool stayed = i != leaver && i != alsoGone;
        const Recorder& r = subscribers[static_cast<size_t>(i)];
        QCOMPARE(r.batches.size(), size_t(toldFirst(i) + (stayed ? 1 : 0)));
        if (stayed)
            QCOMPARE(r.batches.back(), (std::vector<qint64>{2}));
    }
    // Those that stayed can still leave, in any order.
    for (int i = 4; i >= 0; --i)
        fanout.remove(&subscribers[static_cast<size_t>(i)]);
    QCOMPARE(fanout.size(), size_t(0));
}

QTEST_GUILESS_MAIN(TestServerPushFanout)
#include "tst_serverpushfanout.moc"
