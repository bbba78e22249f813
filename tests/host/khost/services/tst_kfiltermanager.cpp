// Filter manager of the host runtime: the filter key, filters per project, change
// callbacks and the id list the host holds, read from the project's ids store.
#include "khosttestmain.h"
#include "khosttestruntime.h"

#include <applib/applib.h>
#include <applib/kifiltermanager.h>
#include <khost/hostruntime.h>
#include <runlib/kcc.h>

#include <thread>

using khost::HostRuntime;

// Exercises the filter manager from both sides: the tests set filters through the test runtime and
// read the results through the manager that applib hands out. The filters' MD5 is the link between
// the parts, since the host's id list is looked up under a key made from it. Runtime, manager and
// stores are shared by the tests, so each test works on project numbers of its own. Callbacks must
// run only for the project that changed, and id lists must follow the filters in force at the time
// of the call.
class TestKFilterManager : public QObject
{
    Q_OBJECT

private slots:
    void filterMd5_data()
    {
        QTest::addColumn<QVariantMap>("filters");
        QTest::addColumn<QString>("md5");
        // The expected texts are MD5 sums of the compact JSON (keys sorted), computed
        // outside the code under test.
        QTest::newRow("empty") << QVariantMap() << "99914b932bd37a50b983c5e7c90ae93b";
        QTest::newRow("one key") << QVariantMap{{"lang", "en"}}
                                 << "1fd24e820c01a0695048558632dfb832";
        // The keys are given out of order here, yet the sum is that of the text with "channel"
        // before "lang": the order of insertion must not change the key.
        QTest::newRow("keys sorted") << QVariantMap{{"lang", "en"}, {"channel", "beta"}}
                                     << "1979621ee8118407e3d461e00f300c27";
        QTest::newRow("number and bool")
            << QVariantMap{{"n", 5}, {"b", true}} << "5e774692bfcfd7e5c3b6909548ca8dff";
        QTest::newRow("list and non-ASCII")
            << QVariantMap{{"name", QString::fromUtf8("\xc3\xa9")}, {"list", QStringList{"x", "y"}}}
            << "480006d103b1ad9a36dc79edc0e97829";
    }

    void filterMd5()
    {
        QFETCH(QVariantMap, filters);
        QFETCH(QString, md5);
        const auto manager = applib::filterManager();
        QVERIFY(manager);
        QCOMPARE(manager->filterMd5(filters), md5);
    }

    void filtersAndCacheFilters()
    {
        const auto manager = applib::filterManager();
        const QVariantMap full{{"lang", "en"}, {"channel", "beta"}};
        khosttest::runtime().setFilters(70, full);
        QCOMPARE(manager->filters(70), full);
        QCOMPARE(manager->cacheFilters(70), full);  // defaults to the filters
        // Cache filters set on their own replace the default for this project and leave its
        // filters untouched, as the next two checks show.
        khosttest::runtime().setCacheFilters(70, {{"lang", "en"}});
        QCOMPARE(manager->cacheFilters(70), (QVariantMap{{"lang", "en"}}));
        QCOMPARE(manager->filters(70), full);
        // A project that was never given filters reads as an empty map for both.
        QCOMPARE(manager->filters(71), QVariantMap());
        QCOMPARE(manager->cacheFilters(71), QVariantMap());
    }

    void changeCallbacksRunForTheirProject()
    {
        const auto manager = applib::filterManager();
        // The callbacks below write to these locals by reference, so no later test may change the
        // filters of projects 80 and 81.
        QList<qint64> firstCalls, secondCalls, otherCalls;
        QVariantMap seen;
        manager->addFilterChangedCallback(80, [&](qint64 id) {
            firstCalls.append(id);
            // Runs with no lock held: reading the filters again must work.
            seen = applib::filterManager()->filters(id);
        });
        manager->addFilterChangedCallback(80, [&](qint64 id) { secondCalls.append(id); });
        manager->addFilterChangedCallback(81, [&](qint64 id) { otherCalls.append(id); });

        khosttest::runtime().setFilters(80, {{"lang", "de"}});
        QCOMPARE(firstCalls, QList<qint64>{80});
        QCOMPARE(secondCalls, QList<qint64>{80});
        QVERIFY(otherCalls.isEmpty());
        QCOMPARE(seen, (QVariantMap{{"lang", "de"}}));

        // A whole new configuration is a change only for projects whose filters differ.
        khost::HostConfig config = khosttest::runtime().config();
        // The copied configuration already holds the filters of project 80, so 81 is the only
        // project that differs. Projects are keyed here by their number as text.
        config.filters.insert(QStringLiteral("81"), QVariantMap{{"lang", "it"}});
        khosttest::runtime().setConfig(config);
        QCOMPARE(firstCalls.size(), 1);
        QCOMPARE(otherCalls, QList<qint64>{81});
    }

    void callbackMayRegisterAnother()
    {
        const auto manager = applib::filterManager();
        int inner = 0;
        // The callback registers another one while it is being run. The new one must not join the
        // round in progress, so the first change leaves the counter at 0. The second change runs
        // it once and registers a further one, which again waits, so the counter is 1 and not 2.
        manager->addFilterChangedCallback(
            90, [&](qint64) { manager->addFilterChangedCallback(90, [&](qint64) { ++inner; }); });
        khosttest::runtime().setFilters(90, {{"a", 1}});
        QCOMPARE(inner, 0);
        khosttest::runtime().setFilters(90, {{"a", 2}});
        QCOMPARE(inner, 1);
    }

    void cachedIds_data()
    {
        QTest::addColumn<QVariant>("list");  // stored under "ids/" + the filters' key
        QTest::addColumn<bool>("found");
        QTest::addColumn<QStringList>("ids");
        // An invalid QVariant tells the test to store no list at all.
        QTest::newRow("absent") << QVariant() << false << QStringList();
        // 9007199254740993 is 2^53 + 1, which a double would round to an even neighbour, and the
        // last number is the largest signed 64-bit value. Both come out exact only if the ids are
        // not read through double.
        QTest::newRow("ids as numbers")
            << QVariant(QByteArray("[5,-7,9007199254740993,9223372036854775807]")) << true
            << QStringList{"5", "-7", "9007199254740993", "9223372036854775807"};
        QTest::newRow("stored as text")
            << QVariant(QStringLiteral("[1]")) << true << QStringList{"1"};
        QTest::newRow("empty list") << QVariant(QByteArray("[]")) << true << QStringList();
        // 1.5 is no whole number, 1e300 is beyond 64 bits and null is no id, so these are left
        // out. The text "12" counts as an id, and the order of the rest is kept.
        QTest::newRow("fractions and junk skipped")
            << QVariant(QByteArray(R"([1.5,1e300,"12",null,4])")) << true << QStringList{"12", "4"};
        // A list that breaks off gives no result at all, not the ids before the break.
        QTest::newRow("malformed") << QVariant(QByteArray("[1,2")) << false << QStringList();
        QTest::newRow("not an array")
            << QVariant(QByteArray(R"({"ids":[1,2]})")) << false << QStringList();
    }

    void cachedIds()
    {
        QFETCH(QVariant, list);
        QFETCH(bool, found);
        QFETCH(QStringList, ids);
        // Each row gets a new project, starting at 101, and with it a new store, so a list stored
        // by one row cannot be found by the next.
        static qint64 project = 100;
        ++project;
        const QVariantMap filters{{"lang", "en"}, {"p", project}};
        khosttest::runtime().setFilters(project, filters);
        runlib::kcc::WriteOptions options;
        options.store = QStringLiteral("kpx_%1_ids").arg(project);
        // The ids cache record and the list of other filters are not what the host holds.
        QVERIFY(runlib::kcc::flushWrite(
            QStringLiteral("cache"), QStringLiteral(R"({"filterMD5":"","ids":[99],"version":1})"),
            {}, {}, options));
        QVERIFY(runlib::kcc::flushWrite(QStringLiteral("ids/other"), QByteArray("[98]"), {}, {},
                                        options));
        if (list.isValid()) {
            // The key comes from the manager itself, so this test depends on the lookup using the
            // same sum and not on its exact text.
            const QString key =
                QStringLiteral("ids/") + applib::filterManager()->filterMd5(filters);
            QVERIFY(runlib::kcc::flushWrite(key, list, {}, {}, options));
        }
        // The old entry shows that a successful call replaces the list instead of appending to it.
        // After a failed call the content is not checked.
        QStringList out{"stale"};
        QCOMPARE(applib::filterManager()->cachedIds(project, out), found);
        if (found)
            QCOMPARE(out, ids);
    }

    void cachedIdsFollowTheCurrentFilters()
    {
        const qint64 project = 99;
        const QVariantMap first{{"lang", "en"}};
        const QVariantMap second{{"lang", "de"}};
        runlib::kcc::WriteOptions options;
        options.store = QStringLiteral("kpx_99_ids");
        const auto manager = applib::filterManager();
        // Both lists are stored before any filters are set. Between the two reads only the filters
        // change, so the second result can come only from a newly made key.
        QVERIFY(runlib::kcc::flushWrite(QStringLiteral("ids/") + manager->filterMd5(first),
                                        QByteArray("[1,2]"), {}, {}, options));
        QVERIFY(runlib::kcc::flushWrite(QStringLiteral("ids/") + manager->filterMd5(second),
                                        QByteArray("[3]"), {}, {}, options));
        QStringList out;
        khosttest::runtime().setFilters(project, first);
        QVERIFY(manager->cachedIds(project, out));
        QCOMPARE(out, (QStringList{"1", "2"}));
        khosttest::runtime().setFilters(project, second);
        QVERIFY(manager->cachedIds(project, out));
        QCOMPARE(out, QStringList{"3"});
    }

    void dataWrittenIsCounted()
    {
        // The counter belongs to the shared runtime, so the test checks the increase and not the
        // total.
        const int before = khosttest::runtime().filterDataWrittenCount();
        const auto manager = applib::filterManager();
        std::thread thread([manager] { manager->dataWritten(); });
        manager->dataWritten();
        // The other thread's call is certain to be counted only after the join.
        thread.join();
        QCOMPARE(khosttest::runtime().filterDataWrittenCount(), before + 2);
    }
};

KPELLIX_HOST_TEST_MAIN(TestKFilterManager)
#include "tst_kfiltermanager.moc"
