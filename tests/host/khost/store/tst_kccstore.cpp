// The host's configuration-center store over a real LMDB environment in a temporary
// folder: transactions across stores, callbacks, value types, growth, several processes.
#include <khost/store/kccstore.h>
#include <runlib/kcc.h>

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QScopedPointer>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <lmdb.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <thread>

using runlib::kcc::MultiWriteOptions;
using runlib::kcc::ReadOptions;
using runlib::kcc::StoreWrite;
using runlib::kcc::WriteOp;
using runlib::kcc::WriteOptions;

// QVariant can carry a WriteOp, and a QList of them, only once the type is known to Qt's meta-type
// system. The data tables below need this, because addColumn and QFETCH move QList<WriteOp> cells
// through that system.
Q_DECLARE_METATYPE(runlib::kcc::WriteOp)

namespace {

// The key and value go in unchecked, so a test can also build an operation the store has to
// refuse, such as one with a null key or a map as its value.
WriteOp put(const QString& key, const QVariant& value)
{
    return WriteOp{key, value, WriteOp::Put};
}

WriteOp del(const QString& key)
{
    return WriteOp{key, QVariant(), WriteOp::Delete};
}

// Leaves textPuts empty and the order of ops as given. Tests that need text puts append them to
// the returned object.
StoreWrite storeWrite(const QString& store, const QList<WriteOp>& ops)
{
    StoreWrite w;
    w.ops = ops;
    w.store = store;
    return w;
}

// Outcome of one asynchronous write, filled on the writer thread.
struct Completion
{
    // Guards the fields below, since the callback usually fills them on the writer thread while
    // the test thread polls isCalled().
    std::mutex mutex;
    bool called = false;
    bool ok = false;
    QVariantMap info;
    Qt::HANDLE thread = nullptr;

    // The returned function keeps a pointer to this object, so the Completion has to outlive the
    // write. Tests keep it on the stack and wait for the write to finish before they leave the
    // scope.
    runlib::kcc::WriteCallback callback()
    {
        return [this](bool success, const QVariantMap& map) {
            std::lock_guard<std::mutex> locker(mutex);
            called = true;
            ok = success;
            info = map;
            thread = QThread::currentThreadId();
        };
    }
    // Call this before reading ok, info or thread. The callback sets all of them under the same
    // lock, so once this returns true the other fields are complete and visible to the calling
    // thread.
    bool isCalled()
    {
        std::lock_guard<std::mutex> locker(mutex);
        return called;
    }
};

// The store under test: one object for the test process, opened by init() on a fresh
// folder and closed by cleanup().
khost::KccStore& storeUnderTest()
{
    static khost::KccStore object;
    return object;
}

// Runs one request through the asynchronous path and turns it into a plain result: queue it, drain
// the writer, then look at what the callback recorded. False means that there was no service, that
// the request was not accepted, that the callback did not run, or that the write failed. The wait
// also keeps the callback from outliving the local Completion.
bool writeAndWait(const QString& store, const QList<WriteOp>& ops, quint8 overwrite = 0)
{
    Completion done;
    WriteOptions options;
    options.store = store;
    options.overwrite = overwrite;
    options.callback = done.callback();
    runlib::kcc::IStoreService* service = runlib::kcc::service();
    if (!service || !service->writeOne(ops, options))
        return false;
    storeUnderTest().waitForWrites();
    return done.isCalled() && done.ok;
}

// A failed read gives an empty map. A successful one has an entry for each key asked for, with an
// invalid value where the key is absent, so callers can tell the two cases apart by the size.
QVariantMap readAll(const QString& store, const QStringList& keys)
{
    QVariantMap out;
    ReadOptions options;
    options.store = store;
    if (!runlib::kcc::service() || !runlib::kcc::service()->batchRead(keys, options, out))
        return {};
    return out;
}

// Counts valid values rather than entries, because a batch read also returns an entry for a key
// that does not exist. For a map of 3 entries of which one is invalid the result is 2, while
// size() would say 3.
int presentCount(const QVariantMap& map)
{
    int n = 0;
    for (const QVariant& v : map)
        n += v.isValid() ? 1 : 0;
    return n;
}

// Pads the number to two digits so that text order equals number order up to 99: prefix "b" and
// count 40 give b00 to b39. From 100 on the number is kept whole, and that order no longer holds.
QStringList numberedKeys(const QString& prefix, int count)
{
    QStringList keys;
    for (int i = 0; i < count; ++i)
        keys.append(prefix + QString::number(i).rightJustified(2, QLatin1Char('0')));
    return keys;
}

}  // namespace

// Qt Test calls init() before and cleanup() after each test function, and does so again for each
// data row, so every row starts with an empty folder. A slot ending in _data only supplies the
// rows for the slot of the same name.
class TestKccStore : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void valueTypesRoundTrip_data();
    void valueTypesRoundTrip();
    void batchReadPresentAndAbsent();
    void readAllListsOneStore();
    void opsOfOneRequest_data();
    void opsOfOneRequest();
    void overwriteReplacesExactlyTheNamedStores();
    void textPutsStoreWhatTextOpsStore_data();
    void textPutsStoreWhatTextOpsStore();
    void badTextPutFailsTheWholeRequest();
    void concurrentReaderSeesWholeRequestsOnly();
    void callbackRunsOnWriterThreadWithInfo();
    void failedRequestWritesNothingAndReportsCode();
    void flushWriteIsSynchronous();
    void filesArePrivate();
    void growsPastInitialMapSize();
    void twoProcessesWritingOneStoreLoseNothing();
    void readsSeeEveryWriteAcrossRemapsAndReopens();
    void manyReadingThreadsLeaveReaderSlotsFree();
    void invalidFolderFailsCleanly_data();
    void invalidFolderFailsCleanly();

private:
    QScopedPointer<QTemporaryDir> m_home;
    // Names a folder below the temporary home that the test does not create itself. It is left to
    // open() to create it, which is what lets filesArePrivate() check the mode of the folder.
    QString storeDir() const { return m_home->path() + QStringLiteral("/kcc"); }
};

void TestKccStore::init()
{
    // The size counts for the next open(), so it has to be set first. Some tests set it to 1 MiB,
    // and the store object is shared by the whole process, so it would otherwise keep that value.
    storeUnderTest().setInitialMapSize(0);
    m_home.reset(new QTemporaryDir);
    QVERIFY(m_home->isValid());
    QVERIFY(storeUnderTest().open(storeDir()));
    QVERIFY(storeUnderTest().isOpen());
    // The runlib functions reach the store through this service pointer. It is there only while
    // the store is open; other tests check that it is null after close() and after a failed
    // open().
    QVERIFY(runlib::kcc::service());
}

void TestKccStore::cleanup()
{
    // Some tests have already closed the store when they get here, so close() must also accept a
    // store that is not open.
    storeUnderTest().close();
    QVERIFY(!storeUnderTest().isOpen());
    storeUnderTest().setInitialMapSize(0);
    // Destroying the QTemporaryDir deletes the folder with the database files, so this comes after
    // the store has let go of them.
    m_home.reset();
}

void TestKccStore::valueTypesRoundTrip_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::newRow("text") << QVariant(QStringLiteral("hello"));
    QTest::newRow("text, empty") << QVariant(QLatin1String(""));
    QTest::newRow("text, non-ASCII") << QVariant(
        QString::fromUtf8("gr\xc3\xbc\xc3\x9f \xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x98\x80"));
    // QString::fromUtf8 alone drops the mark that leads a text.
    QTest::newRow("text led by a byte order mark") << QVariant(QStringLiteral("\ufeffx"));
    // Both marks have to survive. Dropping just the first would still leave a text that looks
    // empty when printed, but it would be one character long instead of two.
    QTest::newRow("text led by two byte order marks") << QVariant(QStringLiteral("\ufeff\ufeff"));
    QTest::newRow("string list, items led by a byte order mark")
        << QVariant(QStringList{QStringLiteral("\ufeffa"), QStringLiteral("b\ufeff")});
    // The length is given because the first byte is zero, and a constructor that looks for the end
    // of the string would yield an empty array. The 7 covers 00, ff, 01 and the four characters
    // ":5:s".
    QTest::newRow("bytes") << QVariant(QByteArray("\x00\xff\x01:5:s", 7));
    QTest::newRow("bytes, empty") << QVariant(QByteArray(""));
    // Items with colons and digits must come back as the same three items, so the stored form may
    // not take an item's own characters for its separators or lengths.
    QTest::newRow("string list") << QVariant(
        QStringList{QStringLiteral("en"), QStringLiteral("de:x"), QStringLiteral("12:")});
    QTest::newRow("string list, empty") << QVariant(QStringList());
    // A list of two empty items must stay distinct from the empty list in the row above: the sizes
    // are 2 and 0.
    QTest::newRow("string list, empty items") << QVariant(QStringList{QString(), QString()});
    QTest::newRow("integer") << QVariant(qint64(42));
    QTest::newRow("integer, minimum") << QVariant(std::numeric_limits<qint64>::min());
    // 9223372036854775807 has no exact double, so a value that passed through floating point on
    // its way would come back changed.
    QTest::newRow("integer, maximum") << QVariant(std::numeric_limits<qint64>::max());
    QTest::newRow("bool, true") << QVariant(true);
    QTest::newRow("bool, false") << QVariant(false);
    QTest::newRow("double") << QVariant(0.1);
}

void TestKccStore::valueTypesRoundTrip()
{
    QFETCH(QVariant, value);
    QVERIFY(writeAndWait(QStringLiteral("kpx_1_data"), {put(QStringLiteral("k"), value)}));
    const QVariantMap out = readAll(QStringLiteral("kpx_1_data"), {QStringLiteral("k")});
    const QVariant back = out.value(QStringLiteral("k"));
    QVERIFY(back.isValid());
    // The type is compared on its own because QVariant's equality may convert between types: an
    // int 1 equals a qint64 1. Without this line a value that came back in another type could
    // still pass.
    QCOMPARE(back.userType(), value.userType());
    QCOMPARE(back, value);

    ReadOptions options;
    options.store = QStringLiteral("kpx_1_data");
    // Reads the same entry through the single-key call. The default is a text that no row uses, so
    // an entry that was not found cannot pass for the stored value.
    QCOMPARE(runlib::kcc::flushRead(QStringLiteral("k"), QStringLiteral("default"), options),
             value);
}

void TestKccStore::readAllListsOneStore()
{
    QVERIFY(writeAndWait(QStringLiteral("kpx_3_data"),
                         {put(QStringLiteral("b"), QStringList{QStringLiteral("x")}),
                          put(QStringLiteral("a"), QStringLiteral("1"))}));
    // A second store with a similar name, written so that the listing below would show it if
    // entries leaked from one store into another.
    QVERIFY(writeAndWait(QStringLiteral("kpx_3_ids"), {put(QStringLiteral("other"), 5)}));
    QVariantMap all;
    QVERIFY(storeUnderTest().readAll(QStringLiteral("kpx_3_data"), all));
    QCOMPARE(all, (QVariantMap{{QStringLiteral("a"), QStringLiteral("1")},
                               {QStringLiteral("b"), QStringList{QStringLiteral("x")}}}));
    // The map still holds a and b from the listing above. Expecting it to be empty checks both
    // that an unwritten store reads as an empty one without an error, and that readAll() replaces
    // the content of the map instead of adding to it.
    QVERIFY(storeUnderTest().readAll(QStringLiteral("kpx_never_written"), all));
    QVERIFY(all.isEmpty());
}

void TestKccStore::batchReadPresentAndAbsent()
{
    QVERIFY(writeAndWait(QStringLiteral("kpx_2_data"),
                         {put(QStringLiteral("1/md5"), QStringLiteral("aa")),
                          put(QStringLiteral("2/md5"), QStringLiteral("bb"))}));
    QVariantMap out;
    ReadOptions options;
    options.store = QStringLiteral("kpx_2_data");
    options.flag = 1;
    QVERIFY(runlib::kcc::service()->batchRead(
        {QStringLiteral("1/md5"), QStringLiteral("3/md5"), QStringLiteral("2/md5")}, options, out));
    // All three keys asked for are in the result, including 3/md5, which was never written. A
    // caller must therefore test the value and not whether the entry exists.
    QCOMPARE(out.size(), 3);
    QCOMPARE(out.value(QStringLiteral("1/md5")), QVariant(QStringLiteral("aa")));
    QCOMPARE(out.value(QStringLiteral("2/md5")), QVariant(QStringLiteral("bb")));
    QVERIFY(out.contains(QStringLiteral("3/md5")));
    QVERIFY(out.value(QStringLiteral("3/md5")).isNull());

    // A store never written: every key absent, the read itself succeeds.
    options.store = QStringLiteral("kpx_never_data");
    QVERIFY(runlib::kcc::service()->batchRead({QStringLiteral("x")}, options, out));
    // The map had three entries from the previous read. One entry now means that batchRead()
    // discards old content before it fills the map.
    QCOMPARE(out.size(), 1);
    QVERIFY(out.value(QStringLiteral("x")).isNull());

    // The default store is a store of its own.
    QVERIFY(runlib::kcc::flushWrite(QStringLiteral("1/md5"), QStringLiteral("default one")));
    QCOMPARE(runlib::kcc::flushRead(QStringLiteral("1/md5"), QVariant()),
             QVariant(QStringLiteral("default one")));
    QCOMPARE(readAll(QStringLiteral("kpx_2_data"), {QStringLiteral("1/md5")})
                 .value(QStringLiteral("1/md5")),
             QVariant(QStringLiteral("aa")));
    QCOMPARE(runlib::kcc::flushRead(QStringLiteral("absent"), 7), QVariant(7));
    // A null key cannot name an entry, so the read falls back to the default like a read of an
    // absent key.
    QCOMPARE(runlib::kcc::flushRead(QString(), 8), QVariant(8));

    // Closed: reads answer their defaults and false, never a stale value.
    storeUnderTest().close();
    // The free functions stay callable without a service: flushRead() answers its default, as the
    // next check shows. snapshotRead() has no default to give, so it returns false.
    QVERIFY(!runlib::kcc::service());
    QCOMPARE(runlib::kcc::flushRead(QStringLiteral("1/md5"), QStringLiteral("d")),
             QVariant(QStringLiteral("d")));
    QMap<QString, QVariantMap> snapshot;
    QVERIFY(!storeUnderTest().snapshotRead(
        {{QStringLiteral("kpx_2_data"), {QStringLiteral("1/md5")}}}, snapshot));
}

void TestKccStore::opsOfOneRequest_data()
{
    // Two StoreWrites per request, both naming the store "s"; the final state must be
    // the one applying every operation in list order gives, whatever the key order.
    QTest::addColumn<QList<WriteOp>>("first");
    QTest::addColumn<QList<WriteOp>>("second");
    QTest::addColumn<QVariantMap>("expected");  // key -> value, invalid = absent

    const QString a = QStringLiteral("a"), b = QStringLiteral("b"), c = QStringLiteral("c");
    // The order inside the request decides. Here b is put and then deleted, so it must be absent;
    // applying the delete first would leave b = 1. The seeded a is not touched and keeps its old
    // value.
    QTest::newRow("put then delete of one key")
        << QList<WriteOp>{put(b, 1), del(b)} << QList<WriteOp>{}
        << QVariantMap{{b, QVariant()}, {a, QStringLiteral("old a")}};
    QTest::newRow("delete then put of one key")
        << QList<WriteOp>{del(a), put(a, 2)} << QList<WriteOp>{} << QVariantMap{{a, 2}};
    QTest::newRow("second put wins") << QList<WriteOp>{put(c, 1), put(a, 1), put(c, 2)}
                                     << QList<WriteOp>{} << QVariantMap{{a, 1}, {c, 2}};
    QTest::newRow("unsorted keys, delete of an old key")
        << QList<WriteOp>{put(c, 3), put(b, 2), del(a)} << QList<WriteOp>{}
        << QVariantMap{{a, QVariant()}, {b, 2}, {c, 3}};
    // The order also runs across StoreWrites: b is put by the first and deleted by the second, so
    // it ends absent, while c = 1 from the second stays. Treating the two as independent could
    // bring b back.
    QTest::newRow("delete in a later StoreWrite of the same store")
        << QList<WriteOp>{put(b, 1)} << QList<WriteOp>{del(b), put(c, 1)}
        << QVariantMap{{b, QVariant()}, {c, 1}, {a, QStringLiteral("old a")}};
    QTest::newRow("put in a later StoreWrite after a delete")
        << QList<WriteOp>{del(a)} << QList<WriteOp>{put(a, 5)} << QVariantMap{{a, 5}};
}

void TestKccStore::opsOfOneRequest()
{
    QFETCH(QList<WriteOp>, first);
    QFETCH(QList<WriteOp>, second);
    QFETCH(QVariantMap, expected);
    const QString store = QStringLiteral("s");
    // Every row starts with this one entry. It lets a row show a delete of a key that an earlier
    // transaction stored, and lets other rows show that an unnamed key is left alone.
    QVERIFY(writeAndWait(store, {put(QStringLiteral("a"), QStringLiteral("old a"))}));

    Completion done;
    MultiWriteOptions options;
    options.callback = done.callback();
    QVERIFY(runlib::kcc::service()->write({storeWrite(store, first), storeWrite(store, second)},
                                          options));
    storeUnderTest().waitForWrites();
    QVERIFY(done.isCalled());
    QVERIFY(done.ok);

    // Only the keys in the row's expected map are read. An absent key is listed there with an
    // invalid value, because a key left out of the map is not checked at all.
    const QVariantMap out = readAll(store, expected.keys());
    for (auto it = expected.constBegin(); it != expected.constEnd(); ++it)
        QCOMPARE(out.value(it.key()), it.value());
}

void TestKccStore::overwriteReplacesExactlyTheNamedStores()
{
    QVERIFY(writeAndWait(QStringLiteral("A"),
                         {put(QStringLiteral("old"), 1), put(QStringLiteral("shared"), 1)}));
    QVERIFY(writeAndWait(QStringLiteral("B"), {put(QStringLiteral("old"), 1)}));
    QVERIFY(writeAndWait(QStringLiteral("C"), {put(QStringLiteral("old"), 1)}));
    QVERIFY(writeAndWait(QStringLiteral("D"), {put(QStringLiteral("old"), 1)}));

    Completion done;
    MultiWriteOptions options;
    // One flag for the whole request: each store named in it loses its old entries before the new
    // ones count. In A, old disappears, shared goes from 1 to 2 and new appears. D is not named
    // and must keep old = 1.
    options.overwrite = 1;
    options.callback = done.callback();
    // C is named with no operations: it is emptied all the same.
    QVERIFY(runlib::kcc::service()->write(
        {storeWrite(QStringLiteral("A"),
                    {put(QStringLiteral("shared"), 2), put(QStringLiteral("new"), 2)}),
         storeWrite(QStringLiteral("B"), {put(QStringLiteral("new"), 2)}),
         storeWrite(QStringLiteral("C"), {})},
        options));
    storeUnderTest().waitForWrites();
    QVERIFY(done.isCalled());
    QVERIFY(done.ok);

    const QStringList keys{QStringLiteral("old"), QStringLiteral("shared"), QStringLiteral("new")};
    QCOMPARE(readAll(QStringLiteral("A"), keys),
             (QVariantMap{{keys[0], QVariant()}, {keys[1], 2}, {keys[2], 2}}));
    QCOMPARE(readAll(QStringLiteral("B"), keys),
             (QVariantMap{{keys[0], QVariant()}, {keys[1], QVariant()}, {keys[2], 2}}));
    QCOMPARE(presentCount(readAll(QStringLiteral("C"), keys)), 0);
    QCOMPARE(readAll(QStringLiteral("D"), keys).value(keys[0]), QVariant(1));
}

void TestKccStore::textPutsStoreWhatTextOpsStore_data()
{
    // Each row's text puts (key, value pairs) and ops go to store "T" in one StoreWrite;
    // store "O" gets the same puts as text ops placed before the same ops. Both start
    // with a and z present; afterwards both must hold exactly the same entries.
    QTest::addColumn<QStringList>("textPuts");  // key, value, key, value, ...
    QTest::addColumn<QList<WriteOp>>("ops");
    QTest::addColumn<bool>("overwrite");

    const QString a = QStringLiteral("a"), b = QStringLiteral("b"), z = QStringLiteral("z");
    // UTF-16 order and the store's byte order disagree on these two keys.
    const QString emoji = QString::fromUtf8("\xf0\x9f\x98\x80");
    // The emoji is D83D DE00 in UTF-16 and F0 9F 98 80 in UTF-8; the other key is FFFD and EF BF
    // BD. By UTF-16 units the emoji comes first, by bytes it comes last. A sort by QString order
    // would therefore hand the keys to the tree in the wrong order.
    const QString replacement = QString::fromUtf8("\xef\xbf\xbd");
    // Key b occurs twice and the later text must win, so a sort has to keep the order of equal
    // keys or otherwise pick the last one. The entry named empty gets a null text.
    const QStringList texts{b,
                            QStringLiteral("2"),
                            a,
                            QString::fromUtf8("\xc3\xa9 \xe2\x9c\x93"),
                            emoji,
                            QStringLiteral("emoji key"),
                            replacement,
                            QStringLiteral("x"),
                            QStringLiteral("empty"),
                            QString(),
                            b,
                            QStringLiteral("later b")};
    for (bool overwrite : {false, true}) {
        const QByteArray mode = overwrite ? "overwrite" : "merge";
        QTest::newRow(mode + ": unsorted texts, a repeated key")
            << texts << QList<WriteOp>{} << overwrite;
        // Ops count as later than all text puts of the same StoreWrite. So a ends as the integer
        // 5, b is absent and c holds a list. The old z stays when merging and is gone when
        // overwriting.
        QTest::newRow(mode + ": ops follow the text puts")
            << QStringList{a, QStringLiteral("text a"), b, QStringLiteral("text b")}
            << QList<WriteOp>{put(a, 5), del(b),
                              put(QStringLiteral("c"), QStringList{QStringLiteral("l")})}
            << overwrite;
        // When overwriting, the delete names a key that the emptied store no longer has. That must
        // not fail the request: the result is just the new z in both modes.
        QTest::newRow(mode + ": a text put over an old key, an op deletes another")
            << QStringList{z, QStringLiteral("new z")} << QList<WriteOp>{del(a)} << overwrite;
    }
    // Keys that arrive sorted take the path that only checks the order.
    QStringList sorted;
    // Three digits with leading zeros give k000 to k049, already in order both as text and as
    // bytes. Without the padding k10 would sort before k9. The op that follows uses l, which sorts
    // after all of them.
    for (int i = 0; i < 50; ++i)
        sorted << QStringLiteral("k%1").arg(i, 3, 10, QLatin1Char('0')) << QString::number(i);
    QTest::newRow("overwrite: sorted keys")
        << sorted << QList<WriteOp>{put(QStringLiteral("l"), 1)} << true;
}

void TestKccStore::textPutsStoreWhatTextOpsStore()
{
    QFETCH(QStringList, textPuts);
    QFETCH(QList<WriteOp>, ops);
    QFETCH(bool, overwrite);
    QVERIFY(runlib::kcc::service()->acceptsTextPuts());

    StoreWrite texts = storeWrite(QStringLiteral("T"), ops);
    QList<WriteOp> asOps;
    // Walks the flat list in pairs and builds the same content twice: once as text puts, once as
    // ordinary ops for the comparison store.
    for (int i = 0; i + 1 < textPuts.size(); i += 2) {
        texts.textPuts.append(textPuts[i], textPuts[i + 1]);
        // A null text is stored as the empty text, as a text put stores it.
        asOps.append(
            put(textPuts[i], textPuts[i + 1].isNull() ? QLatin1String("") : textPuts[i + 1]));
    }
    // Repeated keys are not merged on append. The first row has 12 strings, so the count is 6 with
    // b included twice.
    QCOMPARE(texts.textPuts.count(), textPuts.size() / 2);
    // The text puts go first, which spells out in plain ops the order that the StoreWrite with
    // text puts has to follow.
    const StoreWrite plain = storeWrite(QStringLiteral("O"), asOps + ops);

    for (const QString& store : {QStringLiteral("T"), QStringLiteral("O")}) {
        QVERIFY(writeAndWait(store, {put(QStringLiteral("a"), QStringLiteral("old a")),
                                     put(QStringLiteral("z"), QStringLiteral("old z"))}));
    }
    // Each request gets its own Completion, and the wait inside the loop ends the write before
    // that Completion goes out of scope.
    for (const StoreWrite& write : {texts, plain}) {
        Completion done;
        MultiWriteOptions options;
        options.overwrite = overwrite ? 1 : 0;
        options.callback = done.callback();
        QVERIFY(runlib::kcc::service()->write({write}, options));
        storeUnderTest().waitForWrites();
        QVERIFY(done.isCalled());
        QVERIFY(done.ok);
    }
    QVariantMap fromTexts;
    QVariantMap fromOps;
    QVERIFY(storeUnderTest().readAll(QStringLiteral("T"), fromTexts));
    QVERIFY(storeUnderTest().readAll(QStringLiteral("O"), fromOps));
    // Two empty maps would also compare equal, so this keeps the comparison from passing when
    // nothing was stored.
    QVERIFY(!fromOps.isEmpty());
    QCOMPARE(fromTexts, fromOps);
    for (auto it = fromTexts.constBegin(); it != fromTexts.constEnd(); ++it)
        QCOMPARE(it.value().userType(), fromOps.value(it.key()).userType());
}

void TestKccStore::badTextPutFailsTheWholeRequest()
{
    StoreWrite first = storeWrite(QStringLiteral("A"), {});
    first.textPuts.append(QStringLiteral("a"), QStringLiteral("1"));
    StoreWrite second = storeWrite(QStringLiteral("B"), {put(QStringLiteral("b"), 1)});
    // LMDB has no empty keys and reports MDB_BAD_VALSIZE for one. The bad put is in the second
    // store, so the valid text put for A shows whether the transaction was given up as a whole.
    second.textPuts.append(QString(), QStringLiteral("no key"));
    Completion done;
    MultiWriteOptions options;
    options.callback = done.callback();
    // The request is still accepted, as the key is judged only when the write runs. The failure
    // arrives through the callback and not through this return value.
    QVERIFY(runlib::kcc::service()->write({first, second}, options));
    storeUnderTest().waitForWrites();
    QVERIFY(done.isCalled());
    QVERIFY(!done.ok);
    QCOMPARE(done.info.value(QStringLiteral("ccSdkMdbxError")).toInt(), int(MDB_BAD_VALSIZE));
    QVariantMap all;
    QVERIFY(storeUnderTest().readAll(QStringLiteral("A"), all));
    QVERIFY(all.isEmpty());
}

void TestKccStore::concurrentReaderSeesWholeRequestsOnly()
{
    // Generation g: A holds gen = g, B and C hold exactly g keys valued g. The stale
    // keys written first must vanish in the same transaction as the first generation.
    const int generations = 40;
    // Generation g uses the first g of these keys, so the number of keys present in B or C tells
    // which generation a read saw.
    const QStringList bKeys = numberedKeys(QStringLiteral("b"), generations);
    const QStringList cKeys = numberedKeys(QStringLiteral("c"), generations);
    const QStringList stale = numberedKeys(QStringLiteral("stale"), 20);
    {
        QList<WriteOp> ops;
        for (const QString& k : stale)
            ops.append(put(k, -1));
        QVERIFY(writeAndWait(QStringLiteral("B"), ops));
        QVERIFY(writeAndWait(QStringLiteral("C"), ops));
    }

    std::atomic<bool> stop{false};
    std::atomic<int> snapshots{0};
    std::atomic<int> generationsSeen{0};
    // Lets the waits in the main thread end as soon as the reader gives up, rather than running
    // into their timeout with a less useful message.
    std::atomic<bool> readerStopped{false};
    QString failure;  // written by the reader before it sets readerStopped
    std::thread reader([&] {
        struct Stopped
        {
            std::atomic<bool>& flag;
            // Runs on every way out of the lambda, after failure has been set. It is the first
            // object in the lambda and so the last one destroyed.
            ~Stopped() { flag = true; }
        } stopped{readerStopped};
        // The stale keys are read along with the others so that leftovers show up in the count. If
        // the first generation had not removed them, the reader would find 1 + 20 keys where it
        // expects 1.
        QStringList bRead = bKeys + stale;
        QStringList cRead = cKeys + stale;
        int lastGen = 0;
        while (!stop.load()) {
            QMap<QString, QVariantMap> out;
            if (!storeUnderTest().snapshotRead({{QStringLiteral("A"), {QStringLiteral("gen")}},
                                                {QStringLiteral("B"), bRead},
                                                {QStringLiteral("C"), cRead}},
                                               out)) {
                failure = QStringLiteral("snapshot read failed");
                return;
            }
            const QVariant genValue = out[QStringLiteral("A")].value(QStringLiteral("gen"));
            // Until the first generation is committed, A has no gen and B and C hold only the
            // stale keys. Such a read proves nothing, so it is not counted as a snapshot.
            if (!genValue.isValid())
                continue;  // before the first generation
            const int gen = genValue.toInt();
            for (const QString& store : {QStringLiteral("B"), QStringLiteral("C")}) {
                const QVariantMap& values = out[store];
                // A read that mixed two commits would fail here: gen 4 from A together with 5 keys
                // from B. The loop below catches the other mix, the right number of keys with a
                // value from another generation.
                if (presentCount(values) != gen) {
                    failure = QStringLiteral("gen %1 but %2 keys in %3")
                                  .arg(gen)
                                  .arg(presentCount(values))
                                  .arg(store);
                    return;
                }
                for (const QVariant& v : values) {
                    if (v.isValid() && v.toInt() != gen) {
                        failure = QStringLiteral("gen %1 but a value %2 in %3")
                                      .arg(gen)
                                      .arg(v.toInt())
                                      .arg(store);
                        return;
                    }
                }
            }
            if (gen != lastGen) {
                lastGen = gen;
                ++generationsSeen;
            }
            ++snapshots;
        }
    });
    // Joins the reader however this function is left.
    struct Joiner
    {
        std::atomic<bool>& stop;
        std::thread& thread;
        // A failing QVERIFY returns from the function early, and destroying a std::thread that is
        // still joinable ends the process. This object is declared after the thread, so it is
        // destroyed first. On the normal path the thread is already joined, hence the check.
        ~Joiner()
        {
            stop = true;
            if (thread.joinable())
                thread.join();
        }
    } joiner{stop, reader};

    for (int g = 1; g <= generations; ++g) {
        QList<WriteOp> b, c;
        // Reverse order on purpose: the store sorts before filling the tree.
        for (int i = g - 1; i >= 0; --i) {
            b.append(put(bKeys[i], g));
            c.append(put(cKeys[i], g));
        }
        MultiWriteOptions options;
        options.overwrite = 1;
        QVERIFY(runlib::kcc::service()->write(
            {storeWrite(QStringLiteral("A"), {put(QStringLiteral("gen"), g)}),
             storeWrite(QStringLiteral("B"), b), storeWrite(QStringLiteral("C"), c)},
            options));
        // Every eighth write waits until more snapshots than generations have been checked, for
        // instance more than 8 at g = 8. Otherwise the writes could all be over before the reader
        // had looked at any of them.
        if (g % 8 == 0)
            QTRY_VERIFY(snapshots.load() > g ||
                        readerStopped.load());  // let the reader overlap the writes
    }
    storeUnderTest().waitForWrites();
    // Waits for one more checked snapshot after the writes have ended, so the reader is not
    // stopped before it has had a chance at the final state.
    const int before = snapshots.load();
    QTRY_VERIFY(snapshots.load() > before || readerStopped.load());
    stop = true;
    reader.join();
    // The text is read only after the join, so it needs no lock although another thread wrote it.
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    // Two different generations are the least that shows the reader at work while the stores were
    // changing. With a single one the checks above would say little about concurrent writes.
    QVERIFY(generationsSeen.load() >= 2);
    QCOMPARE(readAll(QStringLiteral("A"), {QStringLiteral("gen")}).value(QStringLiteral("gen")),
             QVariant(generations));
    QCOMPARE(presentCount(readAll(QStringLiteral("B"), bKeys + stale)), generations);
}

void TestKccStore::callbackRunsOnWriterThreadWithInfo()
{
    Completion multi;
    MultiWriteOptions options;
    options.user = QVariantMap{{QStringLiteral("pid"), 42}};
    options.callback = multi.callback();
    QVERIFY(runlib::kcc::service()->write(
        {storeWrite(QStringLiteral("kpx_42_ids"), {put(QStringLiteral("x"), 1)})}, options));

    // A second request is queued without waiting for the first. The different pid values show that
    // each callback gets the user map of its own request.
    Completion one;
    WriteOptions oneOptions;
    oneOptions.store = QStringLiteral("kpx_42_ids");
    oneOptions.user = QVariantMap{{QStringLiteral("pid"), 43}};
    oneOptions.callback = one.callback();
    QVERIFY(runlib::kcc::service()->writeOne({put(QStringLiteral("y"), 1)}, oneOptions));

    QTRY_VERIFY(multi.isCalled());
    QTRY_VERIFY(one.isCalled());
    QVERIFY(multi.ok);
    QCOMPARE(multi.info.value(QStringLiteral("pid")), QVariant(42));
    // The info map is the caller's user map with the result code added under this key; 0 stands
    // for success.
    QCOMPARE(multi.info.value(QStringLiteral("ccSdkMdbxError")), QVariant(0));
    QVERIFY(multi.thread != QThread::currentThreadId());
    QVERIFY(one.ok);
    QCOMPARE(one.info.value(QStringLiteral("pid")), QVariant(43));
    QCOMPARE(one.info.value(QStringLiteral("ccSdkMdbxError")), QVariant(0));
    QVERIFY(one.thread != QThread::currentThreadId());
}

void TestKccStore::failedRequestWritesNothingAndReportsCode()
{
    Completion done;
    MultiWriteOptions options;
    options.user = QVariantMap{{QStringLiteral("pid"), 7}};
    options.callback = done.callback();
    // The bad key is in the second store: the first store's put must not land either.
    QVERIFY(runlib::kcc::service()->write(
        {storeWrite(QStringLiteral("A"), {put(QStringLiteral("a"), 1)}),
         storeWrite(QStringLiteral("B"), {put(QString(), 1)})},
        options));
    QTRY_VERIFY(done.isCalled());
    QVERIFY(!done.ok);
    QCOMPARE(done.info.value(QStringLiteral("ccSdkMdbxError")).toInt(), int(MDB_BAD_VALSIZE));
    // The user map comes back on failure too, so a caller can tell which request failed.
    QCOMPARE(done.info.value(QStringLiteral("pid")), QVariant(7));
    QVERIFY(
        readAll(QStringLiteral("A"), {QStringLiteral("a")}).value(QStringLiteral("a")).isNull());

    // A value the store cannot keep fails the request the same way.
    Completion bad;
    WriteOptions oneOptions;
    oneOptions.store = QStringLiteral("A");
    oneOptions.callback = bad.callback();
    QVERIFY(runlib::kcc::service()->writeOne(
        {put(QStringLiteral("m"), QVariant::fromValue(QVariantMap{{QStringLiteral("x"), 1}}))},
        oneOptions));
    QTRY_VERIFY(bad.isCalled());
    QVERIFY(!bad.ok);
    // The value is refused for its type, so the code is an errno value and not one of LMDB's own.
    // A caller that reads this field must expect both kinds.
    QCOMPARE(bad.info.value(QStringLiteral("ccSdkMdbxError")).toInt(), EINVAL);
    QVERIFY(
        readAll(QStringLiteral("A"), {QStringLiteral("m")}).value(QStringLiteral("m")).isNull());
}

void TestKccStore::flushWriteIsSynchronous()
{
    WriteOptions options;
    options.store = QStringLiteral("kpx_5_data");
    Qt::HANDLE thread = nullptr;
    QVariantMap info;
    bool ok = false;
    QVERIFY(runlib::kcc::flushWrite(
        QStringLiteral("config/ver"), QStringLiteral("12"),
        [&](bool success, const QVariantMap& map) {
            ok = success;
            info = map;
            thread = QThread::currentThreadId();
        },
        QMap<QString, QVariant>{{QStringLiteral("pid"), 5}}, options));
    // Already committed and called back when flushWrite returns.
    QVERIFY(ok);
    // Unlike the callback of a queued write, this one runs on the thread that called flushWrite().
    // That is why the lambda can fill plain local variables without a lock.
    QCOMPARE(thread, QThread::currentThreadId());
    QCOMPARE(info.value(QStringLiteral("pid")), QVariant(5));
    QCOMPARE(info.value(QStringLiteral("ccSdkMdbxError")), QVariant(0));
    ReadOptions read;
    read.store = options.store;
    QCOMPARE(runlib::kcc::flushRead(QStringLiteral("config/ver"), QVariant(), read),
             QVariant(QStringLiteral("12")));

    // A synchronous write from inside a write callback runs inline instead of waiting
    // for itself.
    Completion outer;
    bool innerOk = false;
    WriteOptions asyncOptions;
    asyncOptions.store = options.store;
    asyncOptions.callback = [&](bool success, const QVariantMap& map) {
        innerOk = runlib::kcc::flushWrite(QStringLiteral("inner"), 1, {}, {}, options);
        // Marks the outer write as done only after innerOk is set. The test thread learns of it
        // through the lock in isCalled(), so it can then read innerOk without a lock of its own.
        outer.callback()(success, map);
    };
    QVERIFY(runlib::kcc::service()->writeOne({put(QStringLiteral("outer"), 1)}, asyncOptions));
    QTRY_VERIFY(outer.isCalled());
    QVERIFY(innerOk);
    QCOMPARE(runlib::kcc::flushRead(QStringLiteral("inner"), QVariant(), read), QVariant(1));
}

void TestKccStore::filesArePrivate()
{
    QVERIFY(runlib::kcc::flushWrite(QStringLiteral("k"), 1));
    struct stat st;
    QCOMPARE(::stat(QFile::encodeName(storeDir()).constData(), &st), 0);
    // The mask removes the file type bits and leaves the permissions. The comparison is exact: the
    // folder is open to its owner alone, and the two files LMDB keeps in it are readable and
    // writable by the owner alone.
    QCOMPARE(int(st.st_mode & 0777), 0700);
    for (const char* file : {"/data.mdb", "/lock.mdb"}) {
        QCOMPARE(::stat(QFile::encodeName(storeDir() + QLatin1String(file)).constData(), &st), 0);
        QCOMPARE(int(st.st_mode & 0777), 0600);
    }
}

void TestKccStore::growsPastInitialMapSize()
{
    // init() has already opened the store, and the map size takes effect only on opening, so it is
    // closed and opened again on a folder of its own.
    storeUnderTest().close();
    storeUnderTest().setInitialMapSize(1 << 20);
    QTemporaryDir small;
    QVERIFY(storeUnderTest().open(small.path() + QStringLiteral("/kcc")));
    QCOMPARE(storeUnderTest().mapSize(), quint64(1 << 20));

    // Many requests of 1 MiB each, then one request of 4 MiB on its own.
    const QByteArray chunk(10 * 1024, 'x');
    // Atomic because the callbacks count on the writer thread. They hold references to these
    // locals, so waitForWrites() below must come before the function ends normally.
    std::atomic<int> failures{0};
    std::atomic<int> completions{0};
    for (int r = 0; r < 12; ++r) {
        QList<WriteOp> ops;
        for (int i = 0; i < 100; ++i)
            ops.append(put(QStringLiteral("r%1/%2").arg(r).arg(i),
                           chunk + QByteArray::number(r * 100 + i)));
        WriteOptions options;
        options.store = QStringLiteral("big");
        options.callback = [&](bool ok, const QVariantMap&) {
            failures += ok ? 0 : 1;
            ++completions;
        };
        QVERIFY(runlib::kcc::service()->writeOne(ops, options));
    }
    QList<WriteOp> large;
    for (int i = 0; i < 400; ++i)
        large.append(put(QStringLiteral("large/%1").arg(i), chunk));
    Completion done;
    WriteOptions options;
    options.store = QStringLiteral("big");
    options.callback = done.callback();
    QVERIFY(runlib::kcc::service()->writeOne(large, options));
    storeUnderTest().waitForWrites();
    QCOMPARE(completions.load(), 12);
    QCOMPARE(failures.load(), 0);
    QVERIFY(done.ok);
    // The values alone come to 1600 times 10240 bytes, or 16384000, a little under 16 MiB. LMDB
    // keeps values of this size in whole pages, so the map has to be larger than the plain sum.
    QVERIFY(storeUnderTest().mapSize() >= quint64(16) << 20);

    const QString dir = small.path() + QStringLiteral("/kcc");
    // The first pass reads from the environment that did the growing, the second from one that was
    // opened on an already large file.
    for (int pass = 0; pass < 2; ++pass) {
        const QVariantMap out = readAll(
            QStringLiteral("big"),
            {QStringLiteral("r0/0"), QStringLiteral("r11/99"), QStringLiteral("large/399")});
        QCOMPARE(out.value(QStringLiteral("r0/0")).toByteArray(), chunk + "0");
        // Request 11, item 99 has the number 11 * 100 + 99 = 1199 at its end, so a value stored
        // under the wrong key would be noticed.
        QCOMPARE(out.value(QStringLiteral("r11/99")).toByteArray(), chunk + "1199");
        QCOMPARE(out.value(QStringLiteral("large/399")).toByteArray(), chunk);
        // Reopened with the small initial size, the data is all there and writes go on.
        storeUnderTest().close();
        QVERIFY(storeUnderTest().open(dir));
        QVERIFY(runlib::kcc::flushWrite(QStringLiteral("after"), pass));
        QCOMPARE(runlib::kcc::flushRead(QStringLiteral("after"), QVariant()), QVariant(pass));
    }
    QVERIFY(QFileInfo(dir + QStringLiteral("/data.mdb")).size() > (10 << 20));
    // The local folder is deleted when this function returns, which is before cleanup() runs, so
    // the store is closed here.
    storeUnderTest().close();
}

void TestKccStore::twoProcessesWritingOneStoreLoseNothing()
{
    // Both helpers and this process write different keys of one store at once, each
    // starting from a 1 MiB map so that they also grow it under each other.
    storeUnderTest().close();
    storeUnderTest().setInitialMapSize(1 << 20);
    QVERIFY(storeUnderTest().open(storeDir()));
    // 150 values of 8000 bytes are 1200000 bytes, more than the 1048576 of the initial map. Each
    // of the three writers would outgrow it even alone.
    const int count = 150;
    const int valueBytes = 8000;
    QProcess first, second;
    for (QProcess* p : {&first, &second})
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The arguments are the store folder, the prefix for the keys, the number of values, their
    // size in bytes and the initial map size. The check at the end expects the helper to fill the
    // store named shared with values of the same form as those written here.
    first.start(QStringLiteral(KCC_STORE_WRITER),
                {storeDir(), QStringLiteral("p1"), QString::number(count),
                 QString::number(valueBytes), QString::number(1 << 20)});
    second.start(QStringLiteral(KCC_STORE_WRITER),
                 {storeDir(), QStringLiteral("p2"), QString::number(count),
                  QString::number(valueBytes), QString::number(1 << 20)});
    QVERIFY(first.waitForStarted());
    QVERIFY(second.waitForStarted());

    std::atomic<int> failures{0};
    // Fifteen requests of ten keys each, so there are many separate transactions for the other
    // processes to get in between.
    for (int i = 0; i < count; i += 10) {
        QList<WriteOp> ops;
        for (int j = i; j < i + 10; ++j) {
            const QString key = QStringLiteral("p0/%1").arg(j);
            // The value starts with its own key, as in p0/7:vvv, so that a mix-up between keys or
            // processes shows in the content.
            ops.append(put(key, key.toUtf8() + ':' + QByteArray(valueBytes, 'v')));
        }
        WriteOptions options;
        options.store = QStringLiteral("shared");
        options.callback = [&](bool ok, const QVariantMap&) { failures += ok ? 0 : 1; };
        QVERIFY(runlib::kcc::service()->writeOne(ops, options));
    }
    storeUnderTest().waitForWrites();
    // LMDB signals a map that another process has enlarged with MDB_MAP_RESIZED, and a full one
    // with MDB_MAP_FULL. Neither may reach the caller as a failed request here.
    QCOMPARE(failures.load(), 0);
    QVERIFY(first.waitForFinished(60000));
    QVERIFY(second.waitForFinished(60000));
    QCOMPARE(first.exitStatus(), QProcess::NormalExit);
    QCOMPARE(first.exitCode(), 0);
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);

    QStringList keys;
    for (const char* tag : {"p0", "p1", "p2"})
        for (int j = 0; j < count; ++j)
            keys.append(QStringLiteral("%1/%2").arg(QLatin1String(tag)).arg(j));
    const QVariantMap out = readAll(QStringLiteral("shared"), keys);
    // The size only shows that the read went through, since absent keys have entries too. The loop
    // below is what proves that none of the 450 values was lost.
    QCOMPARE(out.size(), keys.size());
    for (const QString& key : keys)
        QCOMPARE(out.value(key).toByteArray(), key.toUtf8() + ':' + QByteArray(valueBytes, 'v'));
}

void TestKccStore::readsSeeEveryWriteAcrossRemapsAndReopens()
{
    // Read transactions are kept and renewed between reads: each read must still see the
    // store as the last write left it, also after the map grew here or in another process
    // and after the store was closed and opened again.
    storeUnderTest().close();
    storeUnderTest().setInitialMapSize(1 << 20);
    QVERIFY(storeUnderTest().open(storeDir()));
    const QString key = QStringLiteral("k");
    for (int i = 0; i < 20; ++i) {
        QVERIFY(runlib::kcc::flushWrite(key, i));
        QCOMPARE(runlib::kcc::flushRead(key, QVariant()), QVariant(i));
        // An empty store name means the default store, so this batch read must find what the
        // single-key calls use.
        QCOMPARE(readAll(QString(), {key}).value(key), QVariant(i));
    }
    // A store never written reads as absent every time, and is readable once written.
    for (int i = 0; i < 3; ++i)
        QCOMPARE(presentCount(readAll(QStringLiteral("later"), {key})), 0);
    // The reads above found no such store. If that answer were remembered beyond the next commit,
    // the value written here would stay invisible.
    QVERIFY(writeAndWait(QStringLiteral("later"), {put(key, 7)}));
    QCOMPARE(readAll(QStringLiteral("later"), {key}).value(key), QVariant(7));

    // Grown here: 4 MiB through a 1 MiB map.
    const QByteArray chunk(10 * 1024, 'x');
    QList<WriteOp> large;
    for (int i = 0; i < 400; ++i)
        large.append(put(QStringLiteral("large/%1").arg(i), chunk + QByteArray::number(i)));
    QVERIFY(writeAndWait(QStringLiteral("big"), large));
    QVERIFY(storeUnderTest().mapSize() > quint64(1 << 20));
    QCOMPARE(readAll(QStringLiteral("big"), {QStringLiteral("large/399")})
                 .value(QStringLiteral("large/399"))
                 .toByteArray(),
             chunk + "399");
    // 19 is the last value from the loop above. It lies in another store than the large values, so
    // this shows that the default store is still readable after the map has moved.
    QCOMPARE(runlib::kcc::flushRead(key, QVariant()), QVariant(19));

    // Grown by another process while this one holds idle read transactions.
    const quint64 before = storeUnderTest().mapSize();
    const int count = 150;
    // 150 times 80000 bytes is 12000000, meant to push the map beyond the size this process has
    // reached so far.
    const int valueBytes = 80000;
    QProcess writer;
    writer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    writer.start(QStringLiteral(KCC_STORE_WRITER),
                 {storeDir(), QStringLiteral("p1"), QString::number(count),
                  QString::number(valueBytes), QString::number(1 << 20)});
    QVERIFY(writer.waitForStarted());
    QVERIFY(writer.waitForFinished(60000));
    QCOMPARE(writer.exitStatus(), QProcess::NormalExit);
    QCOMPARE(writer.exitCode(), 0);
    const QString last = QStringLiteral("p1/%1").arg(count - 1);
    QCOMPARE(readAll(QStringLiteral("shared"), {last}).value(last).toByteArray(),
             last.toUtf8() + ':' + QByteArray(valueBytes, 'v'));
    // This process has written nothing since the size was noted. The read above has to notice the
    // larger map and adopt it, which is why the size is checked after that read.
    QVERIFY(storeUnderTest().mapSize() > before);
    QCOMPARE(runlib::kcc::flushRead(key, QVariant()), QVariant(19));

    // Closed and opened again.
    storeUnderTest().close();
    // The default differs from the stored 19, so a value left over from a kept read transaction
    // would be noticed.
    QCOMPARE(runlib::kcc::flushRead(key, QVariant(-1)), QVariant(-1));
    QVERIFY(storeUnderTest().open(storeDir()));
    QCOMPARE(runlib::kcc::flushRead(key, QVariant()), QVariant(19));
    QVERIFY(runlib::kcc::flushWrite(key, 20));
    QCOMPARE(runlib::kcc::flushRead(key, QVariant()), QVariant(20));
}

void TestKccStore::manyReadingThreadsLeaveReaderSlotsFree()
{
    // More threads than the environment has reader slots (510), 32 at a time, each
    // reading while one thread writes: a read must give its slot back (or keep it for the
    // next read) whichever thread it ran on.
    const QString key = QStringLiteral("n");
    QVERIFY(runlib::kcc::flushWrite(key, 0));
    // The threads count their failures and the main thread checks the sum, since a QVERIFY inside
    // a thread would only return from its own lambda.
    std::atomic<int> failures{0};
    std::atomic<int> reads{0};
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // Stops at 200 writes, or sooner once the readers are done, so the test does not depend on
        // which side is faster.
        for (int i = 1; i <= 200 && !stop.load(); ++i) {
            if (!runlib::kcc::flushWrite(key, i))
                ++failures;
        }
    });
    // 20 batches of 32 are 640 threads, more than the 510 slots. If each thread kept its slot
    // after it ended, the later batches would find none.
    const int batches = 20;
    const int perBatch = 32;
    for (int b = 0; b < batches; ++b) {
        std::vector<std::thread> threads;
        for (int t = 0; t < perBatch; ++t) {
            threads.emplace_back([&] {
                int lastSeen = -1;
                for (int r = 0; r < 10; ++r) {
                    const QVariant v = runlib::kcc::flushRead(key, QVariant());
                    // Values only grow: a reader never sees an older write after a newer one.
                    if (!v.isValid() || v.toInt() < lastSeen)
                        ++failures;
                    lastSeen = v.toInt();
                    ++reads;
                }
            });
        }
        for (std::thread& t : threads)
            t.join();
    }
    stop = true;
    writer.join();
    QCOMPARE(failures.load(), 0);
    // 640 threads with 10 reads each make 6400. The count shows that every thread ran its loop to
    // the end.
    QCOMPARE(reads.load(), batches * perBatch * 10);
    // Slots still free for a burst of simultaneous readers after all that.
    std::vector<std::thread> burst;
    for (int t = 0; t < 64; ++t)
        burst.emplace_back([&] {
            if (!runlib::kcc::flushRead(key, QVariant()).isValid())
                ++failures;
        });
    for (std::thread& t : burst)
        t.join();
    QCOMPARE(failures.load(), 0);
}

void TestKccStore::invalidFolderFailsCleanly_data()
{
    QTest::addColumn<QString>("relative");  // below the temporary home; "" = empty path
    QTest::newRow("empty path") << QString();
    QTest::newRow("a regular file") << QStringLiteral("file");
    QTest::newRow("below a regular file") << QStringLiteral("file/kcc");
}

void TestKccStore::invalidFolderFailsCleanly()
{
    QFETCH(QString, relative);
    storeUnderTest().close();
    // The file is created for each row. Two rows use it as the path or as a parent folder; for the
    // empty path it plays no part.
    QFile file(m_home->path() + QStringLiteral("/file"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("not a folder");
    file.close();

    // An empty cell becomes an empty path. Joining it to the home folder would give an existing,
    // usable folder, and open() could then succeed.
    const QString dir =
        relative.isEmpty() ? QString() : m_home->path() + QLatin1Char('/') + relative;
    // Has to come before the open() that logs the warning. Qt Test also fails the test if the
    // announced message does not appear, so this checks that the failure is reported.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^kcc: ")));
    QVERIFY(!storeUnderTest().open(dir));
    QVERIFY(!storeUnderTest().isOpen());
    QVERIFY(!runlib::kcc::service());
    // After a failed open() the free functions behave as they do with a closed store: a read gives
    // its default and a write returns false.
    QCOMPARE(runlib::kcc::flushRead(QStringLiteral("k"), 3), QVariant(3));
    QVERIFY(!runlib::kcc::flushWrite(QStringLiteral("k"), 1));
    storeUnderTest().waitForWrites();  // nothing queued: returns at once
    QCOMPARE(storeUnderTest().mapSize(), quint64(0));
}

// Provides a main() with a QCoreApplication and no GUI, enough for QProcess and for the event
// handling in QTRY_VERIFY. The moc output is included below because the Q_OBJECT class is defined
// in this source file and not in a header.
QTEST_GUILESS_MAIN(TestKccStore)
#include "tst_kccstore.moc"
