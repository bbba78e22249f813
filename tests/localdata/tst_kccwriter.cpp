// The store writer against the real LMDB store: what each write operation does to the
// three stores of a project, the shared-data object around it, and how completions are
// routed to the writers of their own project only.

#include "khosttestmain.h"
#include "khosttestruntime.h"

#include "localdata/klocaldatawriter.h"

#include <applib/applib.h>
#include <applib/kipellixshareddata.h>
#include <hostapi/khostregistry.h>
#include <khost/hostruntime.h>
#include <runlib/kcc.h>
#include <runlib/khoststore.h>

#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

namespace {

// Writes through KLocalDataWriter and reads back what the stores of a project, named
// kpx_<project>_data, _id_key and _ids, then hold. read() and put() go to kcc directly, so entries
// are seeded and checked without the writer under test. A write finishes asynchronously, so a test
// watches asyncWriteFinished with a spy and waits for it before reading. The tests share the
// stores, the host store in the registry and the shared-data object of project 60, so one that
// swaps or takes any of these has to give it back for the next.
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
    // QVERIFY returns from the function it stands in, so a failed put() marks the test as failed
    // but the caller still runs on. It also requires put() to return void.
    QVERIFY(runlib::kcc::flushWrite(key, value, {}, {}, options));
}

// The stored bytes of one store, keys and values, as mdb_dump prints them (in its own
// process: LMDB must not open an environment twice in one process).
QByteArray dumpStore(const QString& store)
{
    QProcess dump;
    dump.start(QStringLiteral("mdb_dump"), {QStringLiteral("-p"), QStringLiteral("-s"), store,
                                            khosttest::runtime().storeDir()});
    // A dump that cannot be made gives an empty array. Callers must check for that, or two failed
    // dumps would compare as equal.
    if (!dump.waitForFinished(30000) || dump.exitCode() != 0)
        return QByteArray();
    const QByteArray out = dump.readAllStandardOutput();
    const int data = out.indexOf("HEADER=END\n");
    // The header is cut off because it names the store, so the dumps of two projects would differ
    // there even with the same entries.
    return data < 0 ? QByteArray() : out.mid(data);
}

ChangeNotice configNotice()
{
    ChangeNotice notice;
    notice.kind = ChangeNotice::ConfigChanged;
    return notice;
}

// The runtime's store as a host whose store service takes operations only offers it.
class OpsOnlyStore final : public hostapi::KHostStore
{
public:
    // acceptsTextPuts() is not passed on, so the base class's answer stands in for the real
    // store's. That is what makes a writer hand over operations.
    explicit OpsOnlyStore(const QSharedPointer<hostapi::KHostStore>& store) : m_store(store) {}
    bool isOpen() override { return m_store->isOpen(); }
    bool batchRead(const QStringList& keys, const runlib::kcc::ReadOptions& options,
                   QVariantMap& out) override
    {
        return m_store->batchRead(keys, options, out);
    }
    bool write(const QList<runlib::kcc::StoreWrite>& writes,
               const runlib::kcc::MultiWriteOptions& options) override
    {
        // Text puts are counted, not held back: the write goes on unchanged, so a test has to
        // check the count to know that none came.
        for (const runlib::kcc::StoreWrite& w : writes)
            textPutsSeen += w.textPuts.count();
        return m_store->write(writes, options);
    }
    bool writeOne(const QList<runlib::kcc::WriteOp>& ops,
                  const runlib::kcc::WriteOptions& options) override
    {
        return m_store->writeOne(ops, options);
    }
    bool writeSync(const QList<runlib::kcc::StoreWrite>& writes, bool overwrite, int& rc) override
    {
        return m_store->writeSync(writes, overwrite, rc);
    }
    int textPutsSeen = 0;

private:
    // Shared ownership keeps the real store alive while this wrapper takes its place in the
    // registry.
    QSharedPointer<hostapi::KHostStore> m_store;
};

// A whole-document write: items whose fields stand in the document text (ASCII, escaped,
// raw UTF-8, a leading byte order mark, empty), fields copied into the map, a non-ASCII
// id, entries of other types, an entry sharing an item field's key, a key index with
// non-ASCII keys.
LocalDataChanges documentChanges()
{
    // The mark stands in a literal of its own because a hex escape runs on over further hex
    // digits: written together, the "b" of "bom" would become part of \xbf.
    const QByteArray text = QByteArray(R"({"a":"ascii value","b":"caf\u00e9 \"q\"","c":")") +
                            "\xef\xbb\xbf"
                            "bom first" +
                            R"(","d":"plain )"
                            "\xc3\xa9"
                            R"( utf8","e":""})";
    // Finds a value's bytes by searching for its key. For "a" the pattern "a":" starts at 1 and is
    // 5 long, so the offset is 6, and the 11 bytes of the value end at 17.
    const auto slice = [&text](const char* key) {
        const QByteArray open = QByteArray("\"") + key + "\":\"";
        KJsonIndex::Slice s;
        s.offset = text.indexOf(open) + open.size();
        int end = s.offset;
        // A quote after a backslash belongs to the value, so "b" runs past both of its inner
        // quotes. For "e" the loop stops at once, since the byte before is the opening quote, and
        // the length is 0.
        while (text[end] != '"' || text[end - 1] == '\\')
            ++end;
        s.length = end - s.offset;
        s.escaped = text.mid(s.offset, s.length).contains('\\');
        return s;
    };
    LocalDataChanges changes;
    KConfigDataMap& map = changes.dataPuts;
    // Slices are offsets into the text, so the map must be given the same bytes that slice()
    // measured.
    map.setDocumentText(text);
    // The returned number is the handle for setting fields, not the item's id, which is the string
    // passed in and need not be numeric.
    const int one = map.appendItem(u"1");
    map.setDocumentField(one, KConfigDataMap::Attrs, slice("a"));
    map.setDocumentField(one, KConfigDataMap::Value, slice("b"));
    map.setField(one, KConfigDataMap::Md5, u"0123456789abcdef0123456789abcdef");
    const int two = map.appendItem(u"2");
    map.setDocumentField(two, KConfigDataMap::Value, slice("c"));
    map.setDocumentField(two, KConfigDataMap::Attrs, slice("d"));
    map.setField(two, KConfigDataMap::Md5, u"item md5");
    const int three = map.appendItem(QString::fromUtf8("\xc3\xa9t\xc3\xa9"));
    map.setDocumentField(three, KConfigDataMap::Value, slice("e"));
    map.setField(three, KConfigDataMap::Attrs, QString::fromUtf8("copied \xe2\x9c\x93"));
    map.insert(QStringLiteral("config/mcount"), QStringLiteral("3"));
    map.insert(QStringLiteral("i18n/x"), QStringList{QStringLiteral("en"), QStringLiteral("de")});
    // This entry has the same store key as the Md5 field of item two, set to "item md5" above. The
    // entry has to win, by either way of writing.
    map.insert(QStringLiteral("2/md5"), QStringLiteral("entry wins"));
    changes.keyIndexPuts.insert(u"key.one", u"1");
    changes.keyIndexPuts.insert(QString::fromUtf8("\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87"), u"2");
    return changes;
}

}  // namespace

class TestKCCWriter : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void overwriteAllReplacesAllThreeStores();
    void textPutsStoreWhatOperationsStore();
    void partialUpdatePutsAndDeletes();
    void overwriteIdsOnlyTouchesOnlyIds();
    void updateIdsCacheSkipsSharedData();
    void takenSharedDataRefusesWrites();
    void completionReachesOnlyItsProject();
    void emptyKeyLeavesOnlyItsIndexEntryOut_data();
    void emptyKeyLeavesOnlyItsIndexEntryOut();
};

void TestKCCWriter::initTestCase()
{
    // The value lists 7, 8 and 60, the projects that the tests write to. QtTest runs
    // initTestCase() before the other tests, so it is in the store by then.
    QVERIFY(runlib::kcc::flushWrite(QStringLiteral("zavazezaz/common/vane_switch"),
                                    QStringLiteral("{\"kpellix\":[7,8,60]}")));
}

void TestKCCWriter::overwriteAllReplacesAllThreeStores()
{
    // Each store gets an entry that the new write does not mention. That they are gone afterwards
    // shows that the stores were replaced and not merged into.
    put("kpx_60_data", "old/value", "stale");
    put("kpx_60_id_key", "oldkey", "1");
    put("kpx_60_ids", "ids/old", QByteArray("[1]"));

    KLocalDataWriter writer(60);
    // The spy has to be connected before the write starts, or a quick completion could be missed.
    QSignalSpy finished(&writer, &KLocalDataWriter::asyncWriteFinished);
    LocalDataChanges changes;
    changes.dataPuts.insert("5/value", "v5");
    changes.dataPuts.insert("5/md5", "0123456789abcdef");
    // An empty key index still replaces the key index store's contents.
    QVERIFY(writer.overwriteAll(std::move(changes), {{"ids/", QByteArray("[5]")}}, configNotice()));
    // The true returned by overwriteAll() only says that the write was handed over. The wait runs
    // the event loop until the completion arrives, and its first argument then tells whether the
    // write succeeded.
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
    // An object left taken would have the next whole or partial write to this project refused.
    QVERIFY(!shared->isTaken());
    QCOMPARE(shared->changeKind(), 0);
}

void TestKCCWriter::textPutsStoreWhatOperationsStore()
{
    // Project 60 goes to the runtime's store, which takes text puts; project 7 to the
    // same store offered with operations only. Both must end up holding the same.
    const QSharedPointer<hostapi::KHostStore> real = hostapi::KHostRegistry::store();
    // If the runtime's store took no text puts, both projects would be written as operations and
    // comparing them would prove nothing.
    QVERIFY(real && real->acceptsTextPuts());
    for (qint64 project : {60, 7}) {
        QSharedPointer<OpsOnlyStore> opsOnly;
        if (project == 7) {
            opsOnly.reset(new OpsOnlyStore(real));
            hostapi::KHostRegistry::setStore(opsOnly);
        }
        // Created after the store was swapped and anew for each project, so the writer meets the
        // right store whether it looks it up now or when writing.
        KLocalDataWriter writer(project);
        QSignalSpy finished(&writer, &KLocalDataWriter::asyncWriteFinished);
        QVERIFY(writer.overwriteAll(documentChanges(), {{"ids/", QByteArray("[1,2]")}},
                                    configNotice()));
        QTRY_COMPARE(finished.count(), 1);
        QCOMPARE(finished.at(0).at(0).toBool(), true);
        if (opsOnly) {
            // The wrapper would pass text puts on to the real store and the dumps would still
            // match, so this count is what proves that the second write went as operations.
            QCOMPARE(opsOnly->textPutsSeen, 0);
            // The real store goes back only after the completion has arrived, so the whole write
            // has passed through the wrapper.
            hostapi::KHostRegistry::setStore(real);
        }
    }
    QCOMPARE(runlib::kcc::service(), real.data());
    for (const char* store : {"data", "id_key"}) {
        const QByteArray viaTexts = dumpStore(QStringLiteral("kpx_60_") + store);
        const QByteArray viaOps = dumpStore(QStringLiteral("kpx_7_") + store);
        // mdb_dump prints a line for each key and each value, and the cut dump keeps one line
        // before them and one after. An empty store gives 2 lines and a single entry 4, so more
        // than 3 means there is something to compare.
        QVERIFY(viaOps.count('\n') > 3);
        QCOMPARE(viaTexts, viaOps);
    }
    QCOMPARE(read("kpx_60_data", "2/md5").toString(), QStringLiteral("entry wins"));
    // The field is a slice of 15 bytes with escapes in it. What is stored is the decoded text of 8
    // characters.
    QCOMPARE(read("kpx_60_data", "1/value").toString(), QStringLiteral("caf\u00e9 \"q\""));
    QCOMPARE(read("kpx_60_data", "1/attrs").toString(), QStringLiteral("ascii value"));
}

void TestKCCWriter::partialUpdatePutsAndDeletes()
{
    put("kpx_60_data", "1/value", "one");
    put("kpx_60_data", "1/md5", "aaaaaaaaaaaaaaaa");
    // This entry and "k2" are not named in the changes and must survive, which is how a partial
    // update differs from overwriteAll().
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
    // Seeded only to be found unchanged at the end, since a write of the ids must leave the data
    // store alone.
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
    // The test itself takes the object, standing in for a write already in progress. From here on
    // no write that needs the object can start.
    QVERIFY(shared->take(-1));
    KLocalDataWriter writer(60);
    QSignalSpy finished(&writer, &KLocalDataWriter::asyncWriteFinished);
    // The cache write does not need the shared-data object, even while it is taken.
    QVERIFY(writer.updateIdsCache({{"cache", "{\"ids\":[1]}"}}));
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(read("kpx_60_ids", "cache").toString(), QStringLiteral("{\"ids\":[1]}"));
    // Releases what the test took. Without it the next test could not take the object and would
    // fail at its start.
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
    // A copy is passed because overwriteAll() may consume its argument, and partialUpdate() below
    // needs the same changes.
    QVERIFY(!writer.overwriteAll(LocalDataChanges(changes), {}, configNotice()));
    QVERIFY(!writer.partialUpdate(changes, {}, configNotice()));
    QVERIFY(!writer.overwriteIdsOnly({{"ids/refused", QByteArray("[]")}}, configNotice()));
    // A signal that must not come cannot be waited for. Pending store writes are finished first
    // and posted events delivered next, so that a count of 0 afterwards is more than a matter of
    // timing.
    khosttest::runtime().waitForStoreWrites();
    QCoreApplication::sendPostedEvents();
    QCOMPARE(finished.count(), 0);
    // The refusal must also leave no trace: neither the data store nor the ids store may hold what
    // the refused calls carried.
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
    // The completion has reached writer7 by now. Finishing the writes and delivering the posted
    // events gives a stray one time to reach writer8 before its count is checked.
    khosttest::runtime().waitForStoreWrites();
    QCoreApplication::sendPostedEvents();
    QCOMPARE(finished8.count(), 0);
}

// The store cannot hold an empty key: an item whose key is empty is stored by its id, its
// key-index entry is left out with one warning naming it, and the rest of the write
// (other items, their keys, the ids) is stored as ever, whole or as a difference, as text
// puts or as operations.
void TestKCCWriter::emptyKeyLeavesOnlyItsIndexEntryOut_data()
{
    QTest::addColumn<bool>("partial");
    QTest::addColumn<bool>("textPuts");
    QTest::newRow("whole, text puts") << false << true;
    QTest::newRow("whole, operations") << false << false;
    // The columns are partial and textPuts, so this row calls partialUpdate() with the wrapper in
    // place.
    QTest::newRow("difference") << true << false;
}

void TestKCCWriter::emptyKeyLeavesOnlyItsIndexEntryOut()
{
    QFETCH(bool, partial);
    QFETCH(bool, textPuts);
    // Kept for the end of the test, where it replaces the wrapper in the registry again.
    const QSharedPointer<hostapi::KHostStore> real = hostapi::KHostRegistry::store();
    QSharedPointer<OpsOnlyStore> opsOnly;
    if (!textPuts) {
        opsOnly.reset(new OpsOnlyStore(real));
        hostapi::KHostRegistry::setStore(opsOnly);
    }
    // This entry has to go in every row: a whole write replaces the store, and a difference
    // deletes it by name.
    put("kpx_8_id_key", "gone", "3");
    QStringList warnings;
    // The observer holds a reference to the local list, so it must be removed before the test
    // returns.
    khosttest::runtime().setLogObserver([&warnings](bool warning, const QString& message) {
        if (warning)
            warnings << message;
    });
    KLocalDataWriter writer(8);
    QSignalSpy finished(&writer, &KLocalDataWriter::asyncWriteFinished);
    LocalDataChanges changes;
    changes.dataPuts.insert("1/value", "one");
    changes.dataPuts.insert("1/md5", "aaaaaaaaaaaaaaaa");
    changes.dataPuts.insert("2/value", "two");
    changes.dataPuts.insert("2/md5", "bbbbbbbbbbbbbbbb");
    changes.keyIndexPuts.insert(u"k1", u"1");
    // The value is the id of the item, and the warning checked at the end names the item by it,
    // the key being empty.
    changes.keyIndexPuts.insert(u"", u"2");
    const QVariantMap ids{{"ids/", QByteArray("[1,2]")}};
    bool handed = false;
    if (partial) {
        // A difference that also deletes an empty key (an item whose key was empty).
        changes.keyIndexDeletes = QStringList{QString(), QStringLiteral("gone")};
        handed = writer.partialUpdate(changes, ids, configNotice());
    } else {
        handed = writer.overwriteAll(std::move(changes), ids, configNotice());
    }
    QVERIFY(handed);
    QTRY_COMPARE(finished.count(), 1);
    // Waiting for the completion first lets warnings given during the write still be collected.
    khosttest::runtime().setLogObserver({});
    if (opsOnly)
        hostapi::KHostRegistry::setStore(real);
    QCOMPARE(finished.at(0).at(0).toBool(), true);
    QCOMPARE(read("kpx_8_data", "2/value").toString(), QStringLiteral("two"));
    QCOMPARE(read("kpx_8_data", "1/value").toString(), QStringLiteral("one"));
    QCOMPARE(read("kpx_8_id_key", "k1").toString(), QStringLiteral("1"));
    QVERIFY(read("kpx_8_id_key", "gone").isNull());
    QCOMPARE(read("kpx_8_ids", "ids/").toByteArray(), QByteArray("[1,2]"));
    khosttest::runtime().waitForStoreWrites();
    QVariantMap keyIndex;
    // The store is read as a whole, because an entry under an unexpected key would not be noticed
    // by asking for known ones. Exactly "k1" may be left.
    khosttest::runtime().readStore(QStringLiteral("kpx_8_id_key"), keyIndex);
    QCOMPARE(keyIndex.keys(), QStringList{QStringLiteral("k1")});
    // The list is filtered, so other warnings do no harm. Exactly one must name item 2: none would
    // hide the omission, and in the partial row the deletion of the empty key must not add a
    // second.
    QCOMPARE(warnings.filter(QStringLiteral("item 2 has an empty key")).size(), 1);
}

KPELLIX_HOST_TEST_MAIN(TestKCCWriter)

#include "tst_kccwriter.moc"
