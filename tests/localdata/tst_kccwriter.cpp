// The store writer against the real LMDB store: what each write operation does to the
// three stores of a project, the shared-data object around it, and how completions are
// routed to the writers of their own project only.

#include "khosttestmain.h"
#include "khosttestruntime.h"

#include "localdata/klocaldatawriter.h"

#include <applib/applib.h>
#include <applib/kipellixshareddata.h>
#include <khost/hostruntime.h>
#include <runlib/kcc.h>

#include <QSignalSpy>
#include <QtTest>

namespace {

QVariant read(const QString& store, const QString& key)
{
    runlib::kcc::ReadOptions options;
    options.store = store;
    return runlib::kcc::flushRead(key, QVariant(), options);
}

void put(const QString& store, const QString& key, const QVariant& value)
{
    runlib::kcc::WriteOptions options;
    options.store = store;
    QVERIFY(runlib::kcc::flushWrite(key, value, {}, {}, options));
}

ChangeNotice configNotice()
{
    ChangeNotice notice;
    notice.kind = ChangeNotice::ConfigChanged;
    return notice;
}

}  // namespace

class TestKCCWriter : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void overwriteAllReplacesAllThreeStores();
    void partialUpdatePutsAndDeletes();
    void overwriteIdsOnlyTouchesOnlyIds();
    void updateIdsCacheSkipsSharedData();
    void takenSharedDataRefusesWrites();
    void completionReachesOnlyItsProject();
};

void TestKCCWriter::initTestCase()
{
    QVERIFY(runlib::kcc::flushWrite(QStringLiteral("zavazezaz/common/vane_switch"),
                                    QStringLiteral("{\"kpellix\":[7,8,60]}")));
}

void TestKCCWriter::overwriteAllReplacesAllThreeStores()
{
    put("kpx_60_data", "old/value", "stale");
    put("kpx_60_id_key", "oldkey", "1");
    put("kpx_60_ids", "ids/old", QByteArray("[1]"));

    KLocalDataWriter writer(60);
    QSignalSpy finished(&writer, &KLocalDataWriter::asyncWriteFinished);
    LocalDataChanges changes;
    changes.dataPuts.insert("5/value", "v5");
    changes.dataPuts.insert("5/md5", "0123456789abcdef");
    // An empty key index still replaces the key index store's contents.
    QVERIFY(writer.overwriteAll(std::move(changes), {{"ids/", QByteArray("[5]")}}, configNotice()));
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(finished.at(0).at(0).toBool(), true);
    QCOMPARE(finished.at(0).at(1).toInt(), 0);

    QCOMPARE(read("kpx_60_data", "5/value").toString(), QStringLiteral("v5"));
    QVERIFY(read("kpx_60_data", "old/value").isNull());
    QVERIFY(read("kpx_60_id_key", "oldkey").isNull());
    QVERIFY(read("kpx_60_ids", "ids/old").isNull());
    QCOMPARE(read("kpx_60_ids", "ids/").toByteArray(), QByteArray("[5]"));
    // The completion ended the write on the shared-data object.
    auto shared = applib::pellixSharedData("60");
    QVERIFY(shared);
    QVERIFY(!shared->isTaken());
    QCOMPARE(shared->changeKind(), 0);
}

void TestKCCWriter::partialUpdatePutsAndDeletes()
{
    put("kpx_60_data", "1/value", "one");
    put("kpx_60_data", "1/md5", "aaaaaaaaaaaaaaaa");
    put("kpx_60_data", "2/value", "two");
    put("kpx_60_id_key", "k1", "1");
    put("kpx_60_id_key", "k2", "2");

    KLocalDataWriter writer(60);
    QSignalSpy finished(&writer, &KLocalDataWriter::asyncWriteFinished);
    LocalDataChanges changes;
    changes.dataDeletes = QStringList{"1/md5", "1/value"};
    changes.keyIndexDeletes = QStringList{"k1"};
    QVERIFY(writer.partialUpdate(changes, {{"config/ver", "9"}}, configNotice()));
    QTRY_COMPARE(finished.count(), 1);

    QVERIFY(read("kpx_60_data", "1/value").isNull());
    QVERIFY(read("kpx_60_data", "1/md5").isNull());
    QCOMPARE(read("kpx_60_data", "2/value").toString(), QStringLiteral("two"));
    QVERIFY(read("kpx_60_id_key", "k1").isNull());
    QCOMPARE(read("kpx_60_id_key", "k2").toString(), QStringLiteral("2"));
    QCOMPARE(read("kpx_60_ids", "config/ver").toString(), QStringLiteral("9"));
}

void TestKCCWriter::overwriteIdsOnlyTouchesOnlyIds()
{
    put("kpx_60_data", "3/value", "three");
    KLocalDataWriter writer(60);
    QSignalSpy finished(&writer, &KLocalDataWriter::asyncWriteFinished);
    ChangeNotice notice;
    notice.kind = ChangeNotice::IdsChanged;
    notice.ids = QStringList{"3"};
    QVERIFY(writer.overwriteIdsOnly({{"ids/x", QByteArray("[3]")}}, notice));
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(read("kpx_60_ids", "ids/x").toByteArray(), QByteArray("[3]"));
    QCOMPARE(read("kpx_60_data", "3/value").toString(), QStringLiteral("three"));
}

void TestKCCWriter::updateIdsCacheSkipsSharedData()
{
    auto shared = applib::pellixSharedData("60");
    QVERIFY(shared->take(-1));
    KLocalDataWriter writer(60);
    QSignalSpy finished(&writer, &KLocalDataWriter::asyncWriteFinished);
    // The cache write does not need the shared-data object, even while it is taken.
    QVERIFY(writer.updateIdsCache({{"cache", "{\"ids\":[1]}"}}));
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(read("kpx_60_ids", "cache").toString(), QStringLiteral("{\"ids\":[1]}"));
    shared->endWrite();
}

void TestKCCWriter::takenSharedDataRefusesWrites()
{
    auto shared = applib::pellixSharedData("60");
    QVERIFY(shared->take(-1));
    KLocalDataWriter writer(60);
    QSignalSpy finished(&writer, &KLocalDataWriter::asyncWriteFinished);
    LocalDataChanges changes;
    changes.dataPuts.insert("refused/value", "x");
    QVERIFY(!writer.overwriteAll(LocalDataChanges(changes), {}, configNotice()));
    QVERIFY(!writer.partialUpdate(changes, {}, configNotice()));
    QVERIFY(!writer.overwriteIdsOnly({{"ids/refused", QByteArray("[]")}}, configNotice()));
    khosttest::runtime().waitForStoreWrites();
    QCoreApplication::sendPostedEvents();
    QCOMPARE(finished.count(), 0);
    QVERIFY(read("kpx_60_data", "refused/value").isNull());
    QVERIFY(read("kpx_60_ids", "ids/refused").isNull());
    shared->endWrite();
}

void TestKCCWriter::completionReachesOnlyItsProject()
{
    KLocalDataWriter writer7(7);
    KLocalDataWriter writer8(8);
    QSignalSpy finished7(&writer7, &KLocalDataWriter::asyncWriteFinished);
    QSignalSpy finished8(&writer8, &KLocalDataWriter::asyncWriteFinished);
    QVERIFY(writer7.updateIdsCache({{"cache", "{}"}}));
    QTRY_COMPARE(finished7.count(), 1);
    khosttest::runtime().waitForStoreWrites();
    QCoreApplication::sendPostedEvents();
    QCOMPARE(finished8.count(), 0);
}

KPELLIX_HOST_TEST_MAIN(TestKCCWriter)

#include "tst_kccwriter.moc"
