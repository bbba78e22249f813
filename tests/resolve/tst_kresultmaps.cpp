// The containers of resolve results against plain QHash models driven by the same
// operations: the key index (open addressing, removal, growth) and the data map (item
// records, texts read from a document's text, other entries, copies).
#include "resolve/kconfigdatamap.h"
#include "resolve/kkeyindex.h"

#include <QJsonObject>
#include <QRandomGenerator>
#include <QtTest>

// Fills KKeyIndex and KConfigDataMap and reads them back through toHash(), walks and single
// lookups. Two tests with fixed seeds compare the contents after long random runs; the others pin
// down what a hash cannot show, such as the order of a walk, the source a text is read from and
// the independence of copies. Fields get into the data map in two ways: setItemField() addresses
// an item by its id, while appendItem() returns a number that setField() and setDocumentField()
// then take. Fields of the second kind that lie in a document follow a call of setDocumentText().
class TestKResultMaps : public QObject
{
    Q_OBJECT

private slots:
    void keyIndexFollowsAHashModel();
    void keyIndexReportsKnownKeys();
    void keyIndexWalksInInsertionOrder();
    void dataMapFollowsAHashModel();
    void dataMapReadsFieldsFromTheirDocument();
    void dataMapEntryReplacesAnItemField();
    void takeEachWalksAsForEachAndEmptiesTheMap();
    void copiesDoNotSeeLaterChanges();
    void textsLongerThanAChunk();
};

void TestKResultMaps::keyIndexFollowsAHashModel()
{
    // Few distinct keys and many operations: keys are removed, re-added and replaced
    // while the table grows through several sizes.
    QRandomGenerator random(11);
    KKeyIndex index;
    QHash<QString, QString> model;
    for (int round = 0; round < 40000; ++round) {
        // Keys run from k0 to k2999, which leaves k3000 as a key that is certainly absent for the
        // checks at the end.
        const QString key = QStringLiteral("k%1").arg(random.bounded(3000));
        // The round number makes every id unique, so a stale id left by an earlier insert cannot
        // pass for the current one.
        const QString id = QString::number(round);
        // About one round in four removes. The key is often not there, above all in the early
        // rounds, so removing an unknown key is covered too and must change nothing.
        if (random.bounded(4) == 0) {
            index.remove(key);
            model.remove(key);
        } else {
            QString previous;
            const bool known = index.insert(key, id, &previous);
            // insert() tells whether the key was there before the call. The model has to be asked
            // before it gets the same key below, or it would know every key.
            QCOMPARE(known, model.contains(key));
            if (known) {
                QCOMPARE(previous, model.value(key));
            }
            model.insert(key, id);
        }
        // Compared after every operation, so a replaced key counted twice or a removed one still
        // counted shows up in the round where it happens.
        QCOMPARE(index.size(), model.size());
    }
    QVariantHash expected;
    for (auto it = model.cbegin(); it != model.cend(); ++it) {
        expected.insert(it.key(), it.value());
        // Single lookups are checked besides toHash(): in an open-addressing table a removal that
        // breaks a probe chain can hide a key from lookups although it is still stored.
        QVERIFY(index.contains(it.key()));
        QCOMPARE(index.value(it.key()), it.value());
    }
    QCOMPARE(index.toHash(), expected);
    QVERIFY(!index.contains(QStringLiteral("k3000")));
    // An absent key yields a null string.
    QVERIFY(index.value(QStringLiteral("k3000")).isNull());
}

void TestKResultMaps::keyIndexReportsKnownKeys()
{
    KKeyIndex index;
    QVERIFY(!index.contains(QString()));
    QVERIFY(!index.insert(QString(), QStringLiteral("1")));  // the empty key is a key
    QString previous;
    QVERIFY(index.insert(QStringLiteral(""), QStringLiteral("2"), &previous));
    QCOMPARE(previous, QStringLiteral("1"));
    index.remove(QString());
    QVERIFY(index.isEmpty());
    // A removed key comes back as a new one: no repeat, no former id.
    previous = QStringLiteral("untouched");
    // For a new key the output argument is left alone, so a caller has to go by the return value
    // and not by what previous holds.
    QVERIFY(!index.insert(QString(), QStringLiteral("3"), &previous));
    QCOMPARE(previous, QStringLiteral("untouched"));
    QCOMPARE(index.value(QString()), QStringLiteral("3"));
}

void TestKResultMaps::keyIndexWalksInInsertionOrder()
{
    KKeyIndex index;
    // Not in alphabetical order, so a walk sorted by key would be noticed.
    for (const char* key : {"c", "a", "b", "d"}) {
        index.insert(QString::fromLatin1(key), QStringLiteral("id-") + QLatin1String(key));
    }
    // Removes an entry from the middle; the walk must pass over the gap and still reach d.
    index.remove(QStringLiteral("b"));
    // Replacing an id keeps the key's place: a stays second instead of moving to the end.
    index.insert(QStringLiteral("a"), QStringLiteral("again"));
    QStringList walked;
    index.forEach([&walked](const QString& key, const QString& id) {
        walked << key + QLatin1Char('=') + id;
    });
    QCOMPARE(walked, (QStringList{"c=id-c", "a=again", "d=id-d"}));
}

void TestKResultMaps::dataMapFollowsAHashModel()
{
    static const char* const suffixes[] = {"attrs", "value", "md5"};
    QRandomGenerator random(5);
    KConfigDataMap map;
    QVariantHash model;
    for (int round = 0; round < 20000; ++round) {
        // Each round writes a different text, so an overwritten one that survives is recognised.
        const QString text = QStringLiteral("t%1").arg(round);
        // One round in five writes one of 50 plain entries; the rest set item fields. With so few
        // plain keys most of these writes are replacements.
        if (random.bounded(5) == 0) {
            const QString key = QStringLiteral("config/%1").arg(random.bounded(50));
            map.insert(key, text);
            model.insert(key, text);
            continue;
        }
        // 2000 ids with three fields give 6000 possible keys for about 16000 writes, so fields are
        // both created and replaced many times.
        const QString id = QString::number(random.bounded(2000));
        const int field = int(random.bounded(3));
        // The cast relies on the enum values 0, 1 and 2 standing for attrs, value and md5 in the
        // order of suffixes; reordering the enum means reordering that array.
        map.setItemField(id, KConfigDataMap::Field(field), text);
        model.insert(id + QLatin1Char('/') + QLatin1String(suffixes[field]), text);
    }
    QCOMPARE(map.toHash(), model);
    // Counts the fields that are set, not the items: an item with just a value adds one.
    QCOMPARE(map.entryCount(), model.size());
    int walked = 0;
    // The walk is counted separately because toHash() would merge a key that is visited twice.
    map.forEach([&walked](const QString&, const QVariant& value) {
        ++walked;
        // Inside the lambda a failing QCOMPARE leaves just the lambda; the walk goes on, but the
        // test is still marked as failed.
        QCOMPARE(value.userType(), int(QMetaType::QString));
    });
    QCOMPARE(walked, model.size());
}

void TestKResultMaps::dataMapReadsFieldsFromTheirDocument()
{
    // Fields left in the document text, escaped ones among them, decoded on the walk; a
    // field set from the map's own texts afterwards replaces a document field.
    const KJsonIndex document(QByteArrayLiteral(
        R"({"a1":"plain","a2":"tab\there \u00e9\ud83d\ude00","a3":"","m2":"m\"2"})"));
    QVERIFY(document.isValid());
    // Yields the place of a member's string within the document, found by its name under the root.
    const auto field = [&document](const char* key) {
        return document.stringSlice(document.find(KJsonIndex::kRoot, QLatin1String(key)));
    };
    KConfigDataMap map;
    // The slices set below refer to this text, so the map is given the text before any of them.
    map.setDocumentText(document.text());
    const int one = map.appendItem(QStringLiteral("1"));
    map.setDocumentField(one, KConfigDataMap::Attrs, field("a1"));
    map.setDocumentField(one, KConfigDataMap::Value, field("a2"));
    map.setDocumentField(one, KConfigDataMap::Md5, field("m2"));
    const int two = map.appendItem(QStringLiteral("2"));
    map.setDocumentField(two, KConfigDataMap::Attrs, field("a3"));
    // The slice already used for 1/attrs serves a second item as well; a field does not use up its
    // place in the document.
    map.setDocumentField(two, KConfigDataMap::Value, field("a1"));
    // Replaces the document field set just before, so the walk must give "own" and not "plain".
    map.setField(two, KConfigDataMap::Value, QStringLiteral("own"));
    const QVariantHash expected{
        {"1/attrs", "plain"},
        {"1/value", QString::fromUtf8("tab\there \xc3\xa9\xf0\x9f\x98\x80")},
        {"1/md5", "m\"2"},
        {"2/attrs", ""},
        {"2/value", "own"}};
    QCOMPARE(map.toHash(), expected);
    // Three fields of the first item and two of the second; the replaced one counts once.
    QCOMPARE(map.entryCount(), 5);
}

void TestKResultMaps::dataMapEntryReplacesAnItemField()
{
    KConfigDataMap map;
    // Item id and field together form the key en/value, which is exactly the key of the plain
    // entry inserted next.
    map.setItemField(QStringLiteral("en"), KConfigDataMap::Value, QStringLiteral("item"));
    map.insert(QStringLiteral("en/value"), QStringLiteral("translation"));
    QStringList order;
    // The walk is collected in a list because both entries share one key and a hash would show
    // just one of them.
    map.forEach([&order](const QString& key, const QVariant& value) {
        order << key + QLatin1Char('=') + value.toString();
    });
    // Walked last, so the store keeps the entry, and so does toHash().
    QCOMPARE(order, (QStringList{"en/value=item", "en/value=translation"}));
    QCOMPARE(map.toHash().value(QStringLiteral("en/value")).toString(),
             QStringLiteral("translation"));
}

// The consuming walk visits what forEach visits, in the same order, with fields read
// from the document text and from the map's own texts alike; afterwards the map is empty.
void TestKResultMaps::takeEachWalksAsForEachAndEmptiesTheMap()
{
    const KJsonIndex document(QByteArrayLiteral(R"({"attrs":"a1","value":"v1"})"));
    KConfigDataMap map;
    map.setDocumentText(document.text());
    // The first item takes its fields from the document and the second from the map's own texts,
    // so the consuming walk has to read both sources.
    const int one = map.appendItem(QStringLiteral("1"));
    map.setDocumentField(
        one, KConfigDataMap::Attrs,
        document.stringSlice(document.find(KJsonIndex::kRoot, QLatin1String("attrs"))));
    map.setDocumentField(
        one, KConfigDataMap::Value,
        document.stringSlice(document.find(KJsonIndex::kRoot, QLatin1String("value"))));
    map.setItemField(QStringLiteral("2"), KConfigDataMap::Md5, QStringLiteral("m2"));
    map.insert(QStringLiteral("config/len"), QStringLiteral("9"));
    // Taken before the walk, so it can show afterwards that emptying the map does not reach a
    // copy.
    const KConfigDataMap copy = map;
    QStringList expected;
    // forEach() has to run first, since takeEach() leaves nothing to walk.
    map.forEach([&expected](const QString& key, const QVariant& value) {
        expected << key + QLatin1Char('=') + value.toString();
    });
    QStringList taken;
    map.takeEach([&taken](const QString& key, const QVariant& value) {
        taken << key + QLatin1Char('=') + value.toString();
    });
    QCOMPARE(taken, expected);
    // The fixed list guards against both walks changing their order in the same way, which the
    // comparison with expected would let through.
    QCOMPARE(taken, (QStringList{"1/attrs=a1", "1/value=v1", "2/md5=m2", "config/len=9"}));
    QVERIFY(map.isEmpty());
    QCOMPARE(map.itemCount(), 0);
    int walked = 0;
    map.forEach([&walked](const QString&, const QVariant&) { ++walked; });
    QCOMPARE(walked, 0);
    // A copy taken before the walk keeps its items and the document text.
    QCOMPARE(copy.toHash().value(QStringLiteral("1/value")).toString(), QStringLiteral("v1"));
    // Two document fields, one field of item 2 and the plain entry make 4.
    QCOMPARE(copy.entryCount(), 4);
}

void TestKResultMaps::copiesDoNotSeeLaterChanges()
{
    KConfigDataMap map;
    KKeyIndex index;
    map.setItemField(QStringLiteral("1"), KConfigDataMap::Value, QStringLiteral("before"));
    index.insert(QStringLiteral("k"), QStringLiteral("1"));
    // The copies are made after one text and one key are in, so the later changes can test both
    // replacing and adding.
    const KConfigDataMap mapCopy = map;
    const KKeyIndex indexCopy = index;
    // Changes after the copy, to a known item, a new item and both kinds of key.
    map.setItemField(QStringLiteral("1"), KConfigDataMap::Value, QStringLiteral("after"));
    map.setItemField(QStringLiteral("2"), KConfigDataMap::Attrs, QStringLiteral("new"));
    index.insert(QStringLiteral("k"), QStringLiteral("2"));
    index.insert(QStringLiteral("j"), QStringLiteral("3"));
    // Still the old text, and no trace of the item added later.
    QCOMPARE(mapCopy.toHash(), (QVariantHash{{"1/value", "before"}}));
    QCOMPARE(map.toHash(), (QVariantHash{{"1/value", "after"}, {"2/attrs", "new"}}));
    QCOMPARE(indexCopy.toHash(), (QVariantHash{{"k", "1"}}));
    // The index replaced the id of k and gained j, while its copy above kept the first id of k and
    // nothing else.
    QCOMPARE(index.toHash(), (QVariantHash{{"k", "2"}, {"j", "3"}}));
}

void TestKResultMaps::textsLongerThanAChunk()
{
    // 300000 characters in a single text, all ASCII.
    const QString big(300000, QLatin1Char('x'));
    // 70000 characters of three UTF-8 bytes each, so 210000 bytes in UTF-8 but 140000 in UTF-16; a
    // length taken in the wrong unit would cut the text or run past it.
    const QString wide = QString::fromUtf8("\xe4\xb8\xad").repeated(70000);
    KConfigDataMap map;
    // Short texts go in before and after the two long ones, which shows that a long text neither
    // damages what is already there nor misplaces what follows.
    map.setItemField(QStringLiteral("1"), KConfigDataMap::Attrs, QStringLiteral("small"));
    map.setItemField(QStringLiteral("1"), KConfigDataMap::Value, big);
    map.setItemField(QStringLiteral("2"), KConfigDataMap::Value, wide);
    map.setItemField(QStringLiteral("2"), KConfigDataMap::Md5, QStringLiteral("after"));
    const QVariantHash hash = map.toHash();
    QCOMPARE(hash.value(QStringLiteral("1/attrs")).toString(), QStringLiteral("small"));
    QCOMPARE(hash.value(QStringLiteral("1/value")).toString(), big);
    QCOMPARE(hash.value(QStringLiteral("2/value")).toString(), wide);
    QCOMPARE(hash.value(QStringLiteral("2/md5")).toString(), QStringLiteral("after"));
}

QTEST_GUILESS_MAIN(TestKResultMaps)
#include "tst_kresultmaps.moc"
