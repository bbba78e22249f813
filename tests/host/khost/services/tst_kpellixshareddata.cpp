// Per-project shared-data objects: one per project id, take with and without waiting,
// exclusive hold across threads, change kind.
#include "khosttestmain.h"

#include <applib/applib.h>
#include <applib/kipellixshareddata.h>

#include <QAtomicInt>
#include <thread>
#include <vector>

// Checks the object that stands for one project's shared data: how it is looked up by the project
// number as text, and how it is held and released. A successful take must be matched by one
// endWrite, which may come from another thread. Objects are shared per project, so the tests use
// separate numbers and give back what they take.
class TestKPellixSharedData : public QObject
{
    Q_OBJECT

private slots:
    void oneObjectPerProject_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("decimal") << "60" << true;
        QTest::newRow("negative") << "-5" << true;
        // The largest signed 64-bit number is accepted; the last row is one more and must be
        // refused, not wrapped around.
        QTest::newRow("64-bit") << "9223372036854775807" << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("letters") << "abc" << false;
        // This and the next two rows would all parse as 60. Refusing them leaves one spelling per
        // project, so two texts cannot stand for the same number.
        QTest::newRow("plus sign") << "+60" << false;
        QTest::newRow("leading zero") << "060" << false;
        QTest::newRow("space") << " 60" << false;
        QTest::newRow("overflow") << "9223372036854775808" << false;
    }

    void oneObjectPerProject()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        const auto first = applib::pellixSharedData(text);
        QCOMPARE(!first.isNull(), valid);
        if (valid) {
            // Pointers are compared: the same text must give the same object, and "61", which no
            // row uses, a different one.
            QCOMPARE(applib::pellixSharedData(text), first);
            QVERIFY(applib::pellixSharedData(QStringLiteral("61")) != first);
        }
    }

    void takeAndEnd()
    {
        const auto data = applib::pellixSharedData(QStringLiteral("200"));
        QVERIFY(!data->isTaken());
        // -1 waits without limit, 0 does not wait and a positive number limits the wait. The hold
        // is not recursive: even this thread is refused below, and a second take(-1) here would
        // never return.
        QVERIFY(data->take(-1));
        QVERIFY(data->isTaken());
        QVERIFY(!data->take(0));
        QVERIFY(!data->take(20));
        data->endWrite();
        QVERIFY(!data->isTaken());
        QVERIFY(data->take(0));
        data->endWrite();
    }

    void waitingTakerGetsItAfterEnd()
    {
        const auto data = applib::pellixSharedData(QStringLiteral("201"));
        QVERIFY(data->take(-1));
        QAtomicInt started = 0;
        QAtomicInt acquired = 0;
        std::thread thread([&] {
            started = 1;
            if (data->take(-1))
                acquired = 1;
        });
        // This shows only that the thread runs, not that it has reached take. The next check holds
        // either way.
        QTRY_VERIFY(started.loadAcquire() == 1);
        QCOMPARE(acquired.loadAcquire(), 0);  // held here: the taker cannot have it
        data->endWrite();                     // ended on another thread than the taker's
        QTRY_COMPARE(acquired.loadAcquire(), 1);
        thread.join();
        // The hold passed to the other thread and outlives it, so this thread can end it.
        QVERIFY(data->isTaken());
        data->endWrite();
    }

    void holdIsExclusiveAcrossThreads()
    {
        const auto data = applib::pellixSharedData(QStringLiteral("202"));
        QAtomicInt inside = 0;
        QAtomicInt overlaps = 0;
        QAtomicInt rounds = 0;
        // std::thread: its join is a synchronisation ThreadSanitizer sees.
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 200; ++i) {
                    if (!data->take(-1))
                        continue;
                    // fetchAndAddOrdered returns the count before the addition; anything but 0
                    // means that another thread was inside the hold too.
                    if (inside.fetchAndAddOrdered(1) != 0)
                        overlaps.ref();
                    rounds.ref();
                    // Counted down before the release: in the other order the next holder could
                    // still see 1 and report an overlap that never was.
                    inside.fetchAndAddOrdered(-1);
                    data->endWrite();
                }
            });
        }
        for (auto& thread : threads)
            thread.join();
        QCOMPARE(overlaps.loadAcquire(), 0);
        // 4 threads with 200 rounds each. A failed take skips its round, so it would show here as
        // a lower number.
        QCOMPARE(rounds.loadAcquire(), 800);
        QVERIFY(!data->isTaken());
    }

    void changeKind()
    {
        const auto data = applib::pellixSharedData(QStringLiteral("203"));
        QCOMPARE(data->changeKind(), 0);
        // The list of ids is optional, as the next call shows; only the kind is read back here.
        data->setChangeKind(2, {QStringLiteral("5"), QStringLiteral("6")});
        QCOMPARE(data->changeKind(), 2);
        data->setChangeKind(1);
        QCOMPARE(data->changeKind(), 1);
        data->setChangeKind(0);
        QCOMPARE(data->changeKind(), 0);
    }
};

KPELLIX_HOST_TEST_MAIN(TestKPellixSharedData)
#include "tst_kpellixshareddata.moc"
