// KOrlix: module data read from the project's data store, cached per project, dropped
// on request and when a write of the project ends; data equality.
#include "khosttestmain.h"
#include "kstoredids.h"

#include <applib/applib.h>
#include <applib/kipellixshareddata.h>
#include <applib/korlix.h>
#include <runlib/kcc.h>

namespace {

// Stores module data the way a sync leaves it and checks how KOrlix reads, caches and drops it.
// The helper below writes a module's value, attributes and md5 to the project's data store, and
// adds the module to the project's id list when it is new there. That list matters to the cache
// tests: storing it drops the project's cache, while rewriting a listed module does not. A rewrite
// thus stays unseen until the cache is cleared or a write of the project ends.
bool putModule(qint64 projectId, qint64 mid, const QString& value, const QString& attrs,
               const QString& md5)
{
    runlib::kcc::WriteOptions options;
    options.store = QStringLiteral("kpx_%1_data").arg(projectId);
    const QString prefix = QString::number(mid);
    // The module applies to this client, as a sync would have stored it (with the
    // project's other modules written so far).
    static QHash<qint64, QList<qint64>> targeted;
    // A reference into the static table, so appending also updates what later calls remember for
    // this project.
    QList<qint64>& ids = targeted[projectId];
    // Written again only when it grows: a new list is a change that drops the cache.
    const bool grows = !ids.contains(mid);
    if (grows)
        ids.append(mid);
    // The chain stops at the first write that fails. The id list comes last, so it never names a
    // module whose data could not be written.
    return runlib::kcc::flushWrite(prefix + QStringLiteral("/value"), value, {}, {}, options) &&
           runlib::kcc::flushWrite(prefix + QStringLiteral("/attrs"), attrs, {}, {}, options) &&
           runlib::kcc::flushWrite(prefix + QStringLiteral("/md5"), md5, {}, {}, options) &&
           (!grows || khosttest::storeIdsList(projectId, ids));
}

// Project and module numbers are left as the type sets them; the equality rows vary only value,
// md5 and attributes.
QSharedPointer<applib::KOrlixData> makeData(const QString& value, const QString& md5,
                                            const QString& attrs = {})
{
    auto d = QSharedPointer<applib::KOrlixData>::create();
    d->value = value;
    d->md5 = md5;
    d->attrs = attrs;
    return d;
}

}  // namespace

Q_DECLARE_METATYPE(QSharedPointer<applib::KOrlixData>)

class TestKOrlix : public QObject
{
    Q_OBJECT

private slots:
    void readsModuleData()
    {
        QVERIFY(putModule(60, 5, QStringLiteral("{\"a\":1}"), QStringLiteral("{\"t\":2}"),
                          QStringLiteral("m1")));
        applib::KOrlix* orlix = applib::KOrlix::getInstance();
        QVERIFY(orlix);
        const auto data = orlix->getData(60, 5);
        QVERIFY(data);
        QCOMPARE(data->projectId, 60);
        QCOMPARE(data->mid, 5);
        QCOMPARE(data->value, QStringLiteral("{\"a\":1}"));
        QCOMPARE(data->attrs, QStringLiteral("{\"t\":2}"));
        QCOMPARE(data->md5, QStringLiteral("m1"));
        QVERIFY(!orlix->getData(60, 6));  // no md5: no data
        QVERIFY(!orlix->getData(61, 5));  // other project's store
    }

    void cacheIsPerProjectAndDroppedOnRequest()
    {
        applib::KOrlix* orlix = applib::KOrlix::getInstance();
        QVERIFY(putModule(62, 1, QStringLiteral("old"), QString(), QStringLiteral("m-old")));
        QVERIFY(putModule(63, 1, QStringLiteral("other-old"), QString(), QStringLiteral("o-old")));
        const auto first = orlix->getData(62, 1);
        const auto other = orlix->getData(63, 1);
        // Module 1 is already in the lists of both projects, so these calls rewrite only its data
        // and the cached objects stay in use.
        QVERIFY(putModule(62, 1, QStringLiteral("new"), QString(), QStringLiteral("m-new")));
        QVERIFY(putModule(63, 1, QStringLiteral("other-new"), QString(), QStringLiteral("o-new")));
        // This compares the shared pointers, so it needs the very same object and not just an
        // equal one.
        QCOMPARE(orlix->getData(62, 1), first);  // cached
        QCOMPARE(orlix->getData(62, 1)->value, QStringLiteral("old"));

        // Drops the cache through the free function and for project 62 alone; project 63 is
        // cleared further down through the member function.
        applib::clearKPellixDataCache(62);
        QCOMPARE(orlix->getData(62, 1)->value, QStringLiteral("new"));
        QCOMPARE(orlix->getData(63, 1), other);  // project 63 kept its cache
        orlix->clearCache(63);
        QCOMPARE(orlix->getData(63, 1)->md5, QStringLiteral("o-new"));
    }

    void endOfWriteDropsTheProjectCache()
    {
        applib::KOrlix* orlix = applib::KOrlix::getInstance();
        QVERIFY(putModule(64, 2, QStringLiteral("v1"), QString(), QStringLiteral("a")));
        // This read puts "v1" into the cache; without it the last check would pass even if nothing
        // were dropped.
        QCOMPARE(orlix->getData(64, 2)->value, QStringLiteral("v1"));
        const auto shared = applib::pellixSharedData(QStringLiteral("64"));
        // The project is held during the rewrite, as a write needs, and given back by endWrite
        // below.
        QVERIFY(shared->take(-1));
        shared->setChangeKind(1);
        QVERIFY(putModule(64, 2, QStringLiteral("v2"), QString(), QStringLiteral("b")));
        // This call has to drop the cache: module 2 was listed by the first putModule, so the
        // second one stored no new list that could have done it.
        shared->endWrite();
        // The object is shared by everyone who asks for project 64, so the kind is set back.
        shared->setChangeKind(0);
        QCOMPARE(orlix->getData(64, 2)->value, QStringLiteral("v2"));
    }

    void equality_data()
    {
        QTest::addColumn<QSharedPointer<applib::KOrlixData>>("a");
        QTest::addColumn<QSharedPointer<applib::KOrlixData>>("b");
        QTest::addColumn<bool>("equal");
        const QSharedPointer<applib::KOrlixData> none;
        QTest::newRow("both null") << none << none << true;
        QTest::newRow("first null") << none << makeData("v", "m") << false;
        QTest::newRow("second null") << makeData("v", "m") << none << false;
        QTest::newRow("same md5 and value") << makeData("v", "m") << makeData("v", "m") << true;
        // Attributes take no part in the comparison: "x" against "y" still counts as equal, while
        // a different md5 or value does not.
        QTest::newRow("attrs differ only")
            << makeData("v", "m", "x") << makeData("v", "m", "y") << true;
        QTest::newRow("md5 differs") << makeData("v", "m") << makeData("v", "n") << false;
        QTest::newRow("value differs") << makeData("v", "m") << makeData("w", "m") << false;
    }

    void equality()
    {
        QFETCH(QSharedPointer<applib::KOrlixData>, a);
        QFETCH(QSharedPointer<applib::KOrlixData>, b);
        QFETCH(bool, equal);
        QCOMPARE(applib::isEqualPellixDataImpl(a, b), equal);
    }
};

KPELLIX_HOST_TEST_MAIN(TestKOrlix)
#include "tst_korlix.moc"
