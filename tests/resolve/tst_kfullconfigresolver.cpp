// Full config resolving: every failure message the full path can produce, and the exact
// stored entries of successful resolutions.
#include "kresolvetestutil.h"

#include "json/kjsonindex.h"
#include "resolve/kfullconfigresolver.h"

#include <QtTest>

using resolvetest::describe;
using resolvetest::document;

// Feeds whole config documents to the full resolver and compares the error code, the message and
// the entries it returns for storing. The tables of failures and results build JSON texts, many
// from the shared items and translations below, and describe() turns each successful result into a
// comparable list. Further tests pass in deeply nested or wrongly typed input, resolve one text
// both through KJsonIndex and through Qt's parser, and measure byte order marks exactly. Sizes are
// checked against declared totals throughout, so changing a text in a row also means changing its
// number.
class TestKFullConfigResolver : public QObject
{
    Q_OBJECT

private slots:
    void failures_data();
    void failures();
    void results_data();
    void results();
    void malformedDocumentsNeverCrash_data();
    void malformedDocumentsNeverCrash();
    void textReadInPlaceAsQtReadsIt_data();
    void textReadInPlaceAsQtReadsIt();
    void byteOrderMarksOfTextsAreKept_data();
    void byteOrderMarksOfTextsAreKept();
};

// 15 bytes: the group gives 2 + 3 + 3 = 8, module 101 gives 2 + 2 + 1 = 5 and module 102 gives 2.
// The accented letter counts as its two UTF-8 bytes, not as one character, and the md5 texts are
// not counted.
static const char kItems[] =
    "'module_groups':{'201':{'attrs':'g1','value':'gv1','key':'gk1','md5':'m201'}},"
    "'modules':{'101':{'attrs':'ab','value':'\xc3\xa9','key':'k','md5':'m101'},'102':{'value':'v2'}"
    "}";
// Three translations under two placeholders. Its size is that of the array in compact JSON, names
// and punctuation included: 65 + 50 for the entries, one comma and two brackets, 118 in all.
static const char kI18n[] =
    "'i18n':[{'placeholder':'title','translation':{'de':'Titel','en':'Title'}},"
    "{'placeholder':'only','translation':{'fr':'Seul'}}]";

// The items hold raw UTF-8 bytes, so they must be decoded with fromUtf8; a Latin-1 reading would
// turn the accented letter into two characters and change the measured size.
static QString withItems(const QString& verification)
{
    return QStringLiteral("{'verification':{%1},%2}").arg(verification, QString::fromUtf8(kItems));
}

// Code 1 stands for an unusable verification block and 2 for a count or size that differs from
// what the document holds. Rows for 2 leave the other declared numbers correct, so that just one
// check can fail.
void TestKFullConfigResolver::failures_data()
{
    QTest::addColumn<QString>("doc");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");

    QTest::newRow("no verification") << "{'modules':{}}" << 1 << "verification field can not find";
    QTest::newRow("empty verification")
        << "{'verification':{}}" << 1 << "verification info is empty";
    // An array read as an object gives an empty one, so the message is that of the empty block.
    QTest::newRow("verification not an object")
        << "{'verification':[1,2]}" << 1 << "verification info is empty";
    // The negative m_count alone would be an error too, but the missing mg_count is what gets
    // reported.
    QTest::newRow("later missing key wins")
        << withItems("'m_count':-1,'total_bytes':15") << 1 << "verification can not find mg_count";
    QTest::newRow("negative total_bytes") << withItems("'m_count':2,'mg_count':1,'total_bytes':-3")
                                          << 1 << "total_bytes count: -3 error";
    QTest::newRow("negative config_total_bytes")
        << withItems("'m_count':2,'mg_count':1,'total_bytes':15,'config_total_bytes':-1") << 1
        << "config_total_bytes count: -1 error";
    QTest::newRow("negative i18n_total_bytes")
        << withItems("'m_count':2,'mg_count':1,'total_bytes':15,'i18n_total_bytes':-7") << 1
        << "i18n_total_bytes count: -7 error";
    // -1e300 is clamped to the smallest 32-bit integer before it is judged, so the message shows
    // that limit.
    QTest::newRow("huge negative count saturates")
        << withItems("'m_count':-1e300,'mg_count':1,'total_bytes':15") << 1
        << "m_count count: -2147483648 error";
    QTest::newRow("group count")
        << withItems("'m_count':2,'mg_count':2,'total_bytes':15") << 2
        << "module group count verify failed. supposed count: 2, real count: 1.";
    QTest::newRow("module count")
        << withItems("'m_count':3,'mg_count':1,'total_bytes':15") << 2
        << "module count verify failed. supposed count: 3, real count: 2.";
    // A number in quotes is not converted; it counts as 0, and the two modules then do not match.
    QTest::newRow("string count reads 0")
        << withItems("'m_count':'2','mg_count':1,'total_bytes':15") << 2
        << "module count verify failed. supposed count: 0, real count: 2.";
    QTest::newRow("huge count saturates")
        << withItems("'m_count':1e300,'mg_count':1,'total_bytes':15") << 2
        << "module count verify failed. supposed count: 2147483647, real count: 2.";
    QTest::newRow("total bytes")
        << withItems("'m_count':2,'mg_count':1,'total_bytes':14") << 2
        << "total bytes verify failed. supposed bytes: 14, real bytes: 15.";
    // The general total of 15 would be right, but a positive config_total_bytes takes its place,
    // and 16 is compared with the measured 15.
    QTest::newRow("config total bytes in force")
        << withItems("'m_count':2,'mg_count':1,'total_bytes':15,'config_total_bytes':16") << 2
        << "total bytes verify failed. supposed bytes: 16, real bytes: 15.";
    QTest::newRow("i18n total bytes")
        << QStringLiteral(
               "{'verification':{'m_count':0,'mg_count':0,'total_bytes':0,'i18n_count':3,"
               "'i18n_total_bytes':100},%1}")
               .arg(QLatin1String(kI18n))
        << 2 << "i18n total bytes verify failed. supposed bytes: 100, real bytes: 118.";
    QTest::newRow("i18n count")
        << QStringLiteral(
               "{'verification':{'m_count':0,'mg_count':0,'total_bytes':0,'i18n_count':4,"
               "'i18n_total_bytes':118},%1}")
               .arg(QLatin1String(kI18n))
        << 2 << "i18n count verify failed. supposed count: 4, real count: 3.";
    // The size covers the array as it stands, 45 bytes with the unusable entry, so that check
    // passes. The entry adds no translation, and the count check then finds 0 instead of 1.
    QTest::newRow("empty placeholder skipped, then counted short")
        << "{'verification':{'m_count':0,'mg_count':0,'total_bytes':0,'i18n_count':1,'i18n_total_"
           "bytes':45},"
           "'i18n':[{'placeholder':'','translation':{'en':'x'}}]}"
        << 2 << "i18n count verify failed. supposed count: 1, real count: 0.";
    // Both modules use the key k, which by itself gives code 4. The two keys measure 2 bytes
    // against the declared 9, and the failed check takes precedence over the repeated key.
    QTest::newRow("repeated key, then a failing check")
        << "{'verification':{'m_count':2,'mg_count':0,'total_bytes':9},"
           "'modules':{'1':{'key':'k'},'2':{'key':'k'}}}"
        << 2 << "total bytes verify failed. supposed bytes: 9, real bytes: 2.";
    // The section is present, so its count is checked, but an array holds no named items: the real
    // count is 0 and not 2.
    QTest::newRow("modules given as an array")
        << "{'verification':{'m_count':2,'mg_count':0,'total_bytes':0},'modules':[{},{}]}" << 2
        << "module count verify failed. supposed count: 2, real count: 0.";
}

// After a failure the result still carries the project id, while its containers must be empty,
// even if items had been read before the check failed.
void TestKFullConfigResolver::failures()
{
    QFETCH(QString, doc);
    QFETCH(int, code);
    QFETCH(QString, message);
    ResolveError error;
    const FullResolveResult result = resolveFullConfig(document(doc), 42, error);
    QCOMPARE(int(error.code), code);
    QCOMPARE(error.message, message);
    // A failed resolve hands back nothing that could be written.
    QCOMPARE(result.projectId, qint64(42));
    QVERIFY(result.data.isEmpty());
    QVERIFY(result.keyIndex.isEmpty());
    QVERIFY(result.i18n.texts.isEmpty());
    QVERIFY(result.i18n.index.isEmpty());
}

// A code other than 0 can occur here as well: 4, a repeated key, is reported together with a
// complete set of entries and does not stop the resolve.
void TestKFullConfigResolver::results_data()
{
    QTest::addColumn<QString>("doc");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QStringList>("entries");

    // Translation counters are written even if the verification block does not mention them;
    // absent fields are stored as 0.
    const QStringList zeroI18n{"text:i18n/count=0", "text:i18n/len=0"};

    QTest::newRow("items") << withItems("'m_count':2,'mg_count':1,'total_bytes':15") << 0 << ""
                           << (QStringList{"data:101/attrs=ab", "data:101/md5=m101",
                                           QString::fromUtf8("data:101/value=\xc3\xa9"),
                                           "data:102/value=v2", "data:201/attrs=g1",
                                           "data:201/md5=m201", "data:201/value=gv1",
                                           "data:config/len=15", "data:config/mcount=2",
                                           "data:config/mgcount=1", "key:gk1=201", "key:k=101"} +
                               zeroI18n);
    // The total of 99 is far off, yet it is not consulted. The number in force, 15, is also the
    // one stored as config/len.
    QTest::newRow("config_total_bytes replaces total_bytes")
        << withItems("'m_count':2,'mg_count':1,'total_bytes':99,'config_total_bytes':15") << 0 << ""
        << (QStringList{"data:101/attrs=ab", "data:101/md5=m101",
                        QString::fromUtf8("data:101/value=\xc3\xa9"), "data:102/value=v2",
                        "data:201/attrs=g1", "data:201/md5=m201", "data:201/value=gv1",
                        "data:config/len=15", "data:config/mcount=2", "data:config/mgcount=1",
                        "key:gk1=201", "key:k=101"} +
            zeroI18n);
    // Zero means that the field is not set, so total_bytes 1 applies and matches the single letter
    // x.
    QTest::newRow("config_total_bytes 0 is not in force")
        << "{'verification':{'m_count':1,'mg_count':0,'total_bytes':1,'config_total_bytes':0},"
           "'modules':{'7':{'value':'x'}}}"
        << 0 << ""
        << (QStringList{"data:7/value=x", "data:config/len=1", "data:config/mcount=1",
                        "data:config/mgcount=0"} +
            zeroI18n);
    // Each translation becomes a text entry under locale/placeholder, and each placeholder gets an
    // index entry that lists its locales in sorted order.
    QTest::newRow("translations")
        << QStringLiteral(
               "{'verification':{'m_count':0,'mg_count':0,'total_bytes':0,'i18n_count':3,"
               "'i18n_total_bytes':118},%1}")
               .arg(QLatin1String(kI18n))
        << 0 << ""
        << QStringList{"data:config/len=0",       "data:config/mcount=0", "data:config/mgcount=0",
                       "text:de/title=Titel",     "text:en/title=Title",  "text:fr/only=Seul",
                       "text:i18n/count=3",       "text:i18n/len=118",    "index:i18n/only=[fr]",
                       "index:i18n/title=[de,en]"};
    // Nothing is there to compare with, so the declared 5 and 9 go into the store as they are.
    QTest::newRow("no i18n: its counters are stored unchecked")
        << "{'verification':{'m_count':0,'mg_count':0,'total_bytes':0,'i18n_count':5,'i18n_total_"
           "bytes':9}}"
        << 0 << ""
        << QStringList{"data:config/len=0", "data:config/mcount=0", "data:config/mgcount=0",
                       "text:i18n/count=5", "text:i18n/len=9"};
    // An empty array is treated like an absent one. A check would have measured 2 bytes for the
    // brackets and counted 0 translations.
    QTest::newRow("empty i18n array is not checked")
        << "{'verification':{'m_count':0,'mg_count':0,'total_bytes':0,'i18n_count':2,'i18n_total_"
           "bytes':3},"
           "'i18n':[]}"
        << 0 << ""
        << QStringList{"data:config/len=0", "data:config/mcount=0", "data:config/mgcount=0",
                       "text:i18n/count=2", "text:i18n/len=3"};
    // All three elements are part of the 75 bytes: 44 + 1 + 26, two commas and two brackets. Only
    // the first has both a placeholder and translations, so the count is 1.
    QTest::newRow("odd i18n entries add nothing")
        << "{'verification':{'m_count':0,'mg_count':0,'total_bytes':0,'i18n_count':1,'i18n_total_"
           "bytes':75},"
           "'i18n':[{'placeholder':'p','translation':{'en':'x'}},5,{'translation':{'en':'y'}}]}"
        << 0 << ""
        << QStringList{"data:config/len=0", "data:config/mcount=0", "data:config/mgcount=0",
                       "text:en/p=x",       "text:i18n/count=1",    "text:i18n/len=75",
                       "index:i18n/p=[en]"};
    // The key is met three times. Each meeting replaces the index entry and the message, so the
    // last pair, 102 and 103, is reported and k points to 103. Each of the three key texts still
    // counts 1 byte.
    QTest::newRow("repeated key names the later id")
        << "{'verification':{'m_count':3,'mg_count':0,'total_bytes':3},"
           "'modules':{'101':{'key':'k'},'102':{'key':'k'},'103':{'key':'k'}}}"
        << 4 << "k key is repeated. existed id is 102, current id is 103"
        << (QStringList{"data:config/len=3", "data:config/mcount=3", "data:config/mgcount=0",
                        "key:k=103"} +
            zeroI18n);
    // Groups are read before modules and share one key index with them, so the group's id is the
    // existing one and the module's id replaces it.
    QTest::newRow("group key met again by a module")
        << "{'verification':{'m_count':1,'mg_count':1,'total_bytes':2},"
           "'module_groups':{'201':{'key':'s'}},'modules':{'101':{'key':'s'}}}"
        << 4 << "s key is repeated. existed id is 201, current id is 101"
        << (QStringList{"data:config/len=2", "data:config/mcount=1", "data:config/mgcount=1",
                        "key:s=101"} +
            zeroI18n);
    // The presence of the field decides, not its length: an entry with an empty name is written,
    // and it adds 0 bytes.
    QTest::newRow("empty key counts as a key")
        << "{'verification':{'m_count':1,'mg_count':0,'total_bytes':0},'modules':{'1':{'key':''}}}"
        << 0 << ""
        << (QStringList{"data:config/len=0", "data:config/mcount=1", "data:config/mgcount=0",
                        "key:=1"} +
            zeroI18n);
    // The module count is the number of names in the section, whatever their values are, so {} and
    // 5 count towards the 3.
    QTest::newRow("empty and non-object items count but add nothing")
        << "{'verification':{'m_count':3,'mg_count':0,'total_bytes':1},"
           "'modules':{'101':{},'102':5,'103':{'value':'x'}}}"
        << 0 << ""
        << (QStringList{"data:103/value=x", "data:config/len=1", "data:config/mcount=3",
                        "data:config/mgcount=0"} +
            zeroI18n);
    // A member that is present with the wrong type is stored as an empty text, while an absent
    // member gets no entry at all. Only v adds to the size.
    QTest::newRow("non-string members read empty")
        << "{'verification':{'m_count':1,'mg_count':0,'total_bytes':1},"
           "'modules':{'101':{'attrs':{'a':1},'value':'v','md5':7}}}"
        << 0 << ""
        << (QStringList{"data:101/attrs=", "data:101/md5=", "data:101/value=v", "data:config/len=1",
                        "data:config/mcount=1", "data:config/mgcount=0"} +
            zeroI18n);
    // Fractions are cut off, not rounded, so 3.9 matches exactly three modules.
    QTest::newRow("3.9 reads as 3")
        << "{'verification':{'m_count':3.9,'mg_count':0,'total_bytes':0},'modules':{'1':{},'2':{},'"
           "3':{}}}"
        << 0 << ""
        << (QStringList{"data:config/len=0", "data:config/mcount=3", "data:config/mgcount=0"} +
            zeroI18n);
    // The module's fields replace the group's; a field only the group has stays.
    QTest::newRow("module with the id of a module group")
        << "{'verification':{'m_count':1,'mg_count':2,'total_bytes':7},"
           "'module_groups':{'5':{'attrs':'ga','value':'gv','md5':'gm'},'6':{'value':'x'}},"
           "'modules':{'5':{'value':'mv','md5':'mm'}}}"
        << 0 << ""
        << (QStringList{"data:5/attrs=ga", "data:5/md5=mm", "data:5/value=mv", "data:6/value=x",
                        "data:config/len=7", "data:config/mcount=1", "data:config/mgcount=2"} +
            zeroI18n);
    // The declared 8 is stored as it stands. An absent section skips the count check, unlike a
    // present one without usable items.
    QTest::newRow("absent modules are not count-checked")
        << "{'verification':{'m_count':8,'mg_count':1,'total_bytes':1},'module_groups':{'9':{'"
           "attrs':'a'}}}"
        << 0 << ""
        << (QStringList{"data:9/attrs=a", "data:config/len=1", "data:config/mcount=8",
                        "data:config/mgcount=1"} +
            zeroI18n);
}

// Beyond the listed entries, a full resolve must not ask for removals; both lists of removed
// translation keys stay empty.
void TestKFullConfigResolver::results()
{
    QFETCH(QString, doc);
    QFETCH(int, code);
    QFETCH(QString, message);
    QFETCH(QStringList, entries);
    ResolveError error;
    const FullResolveResult result = resolveFullConfig(document(doc), 42, error);
    QCOMPARE(int(error.code), code);
    QCOMPARE(error.message, message);
    QCOMPARE(result.projectId, qint64(42));
    QCOMPARE(describe(result), entries);
    QVERIFY(result.i18n.removedKeys.isEmpty());
    QVERIFY(result.i18n.removedIndexKeys.isEmpty());
}

// Rows are raw JSON bytes here and go through Qt's parser unchanged, because nesting and extreme
// numbers are what they are about.
void TestKFullConfigResolver::malformedDocumentsNeverCrash_data()
{
    QTest::addColumn<QByteArray>("json");
    // Deep, but within the nesting Qt's parser accepts, so the resolver sees it.
    QByteArray deep(1000, '[');
    deep += QByteArray(1000, ']');
    QByteArray deepObject;
    // Each round opens one more object under the name attrs. The innermost value is 1, and the
    // closing braces added afterwards must match the number of rounds.
    for (int i = 0; i < 1000; ++i) {
        deepObject += "{\"attrs\":";
    }
    deepObject += "1";
    deepObject += QByteArray(1000, '}');
    // With its outer object this nests 1001 levels. The array offers no named modules, so the
    // count is 0 against the declared 1.
    QTest::newRow("nested arrays as modules")
        << "{\"verification\":{\"m_count\":1,\"mg_count\":0,\"total_bytes\":0},\"modules\":" +
               deep + "}";
    // attrs is an object here and reads as empty text, which makes 0 bytes against the declared 1.
    QTest::newRow("nested objects as item") << "{\"verification\":{\"m_count\":1,\"mg_count\":0,"
                                               "\"total_bytes\":1},\"modules\":{\"1\":" +
                                                   deepObject + "}}";
    // The array is not empty, so it is measured, and its real size cannot match the undeclared
    // total, which reads as 0.
    QTest::newRow("nested junk in i18n")
        << "{\"verification\":{\"m_count\":0,\"mg_count\":0,\"total_bytes\":0},\"i18n\":[" + deep +
               ",{\"placeholder\":[],\"translation\":7}]}";
    QTest::newRow("all numbers huge") << QByteArray(
        "{\"verification\":{\"m_count\":1e308,\"mg_count\":-0.5,\"total_bytes\":1e19,"
        "\"config_total_bytes\":-1e-300,\"i18n_count\":1e400}}");
    QTest::newRow("members of every wrong type") << QByteArray(
        "{\"verification\":{\"m_count\":1,\"x\":null,\"mg_count\":true,\"total_bytes\":[]},"
        "\"modules\":\"x\",\"module_groups\":5,\"i18n\":{}}");
}

// A text that Qt's parser rejects gives an empty object, which the resolver refuses as well. Such
// a row would pass without exercising the resolver, so new rows should stay within what the parser
// accepts.
void TestKFullConfigResolver::malformedDocumentsNeverCrash()
{
    QFETCH(QByteArray, json);
    const QJsonDocument doc = QJsonDocument::fromJson(json);
    ResolveError error;
    const FullResolveResult result = resolveFullConfig(doc.object(), 1, error);
    QVERIFY2(error.code != ResolveErrorCode::NoError, qPrintable(error.message));
    QVERIFY(result.data.isEmpty());
}

// The resolver reads the document text in place; Qt's parse of the same text, resolved
// through its compact form, must give the same outcome and entries: repeated names (in
// items, sections and the document), escapes, key order, and texts the compact form
// writes differently. A repeated name never has a container as its earlier value: Qt's
// parser leaks that value (LeakSanitizer would fail the test on Qt's account).
void TestKFullConfigResolver::textReadInPlaceAsQtReadsIt_data()
{
    QTest::addColumn<QByteArray>("text");
    // The byte total of each row, "TOTAL" below, is what both readings measure.
    QTest::addColumn<int>("totalBytes");
    // The word TOTAL is replaced by the row's number before either reading, so the text and the
    // expected size cannot drift apart.
    const QByteArray verification =
        R"("verification":{"m_count":2,"mg_count":1,"total_bytes":TOTAL})";
    // The last value of a repeated name wins. The group gives bb and g, 3 bytes; module 1 gives
    // yyy and k1, 5 bytes; module 2 gives 1: together 9.
    QTest::newRow("repeated item members")
        << QByteArray(
               "{" + verification +
               R"(,"module_groups":{"9":{"value":"a","value":"bb","key":"g"}},)"
               R"("modules":{"1":{"attrs":"x","key":"k1","attrs":"yyy","md5":"m","md5":7},"2":{"value":"v"}}})")
        << 9;
    // Builds one item with nine values and nine attrs. Only v9 and a9 remain, 4 bytes, and the two
    // other values add 1 each, which makes 6.
    QByteArray many = R"({"value":"v1","attrs":"a1")";
    for (int i = 2; i <= 9; ++i) {
        many += R"(,"value":"v)" + QByteArray::number(i) + R"(","attrs":"a)" +
                QByteArray::number(i) + '"';
    }
    many += "}";
    QTest::newRow("an item of many repeated members")
        << QByteArray("{" + verification +
                      R"(,"module_groups":{"9":{"value":"a"}},"modules":{"1":)" + many +
                      R"(,"2":{"value":"v"}}})")
        << 6;
    // The repeated id counts once, so m_count stays 2, and its first value, a plain text, leaves
    // nothing behind: second and k give 7, x and a give 1 each.
    QTest::newRow("repeated module ids")
        << QByteArray(
               "{" + verification +
               R"(,"module_groups":{"9":{"value":"a"}},)"
               R"("modules":{"2":"first","1":{"value":"x"},"2":{"value":"second","key":"k"}}})")
        << 9;
    // The earlier verification and modules values are of other types and must be dropped
    // completely. What remains is a, x and y, 3 bytes.
    QTest::newRow("repeated sections and verification")
        << QByteArray(
               R"({"verification":9,"modules":"gone",)" + verification +
               R"(,"module_groups":{"9":{"value":"a"}},"modules":{"1":{"value":"x"},"2":{"value":"y"}}})")
        << 3;
    // Sizes are taken after the escapes are resolved: 3 bytes for the group's text, 8 for the
    // quoted q with slash and emoji, 1 for the key, and 1 each for the unpaired surrogate and the
    // unknown escape, 14 in all.
    QTest::newRow("escaped names and texts")
        << QByteArray(
               "{" + verification +
               R"(,"module\u005fgroups":{"\u0039":{"v\u0061lue":"\u00e9\n"}},)"
               R"("modules":{"1":{"value":"\"q\"\/\ud83d\ude00","key":"\u006b"},"2":{"attrs":"\ud800","value":"\a"}}})")
        << 14;
    // The text names b before a, but Qt's object is sorted. Reading in place must follow the
    // sorted order too, or the message about the repeated key would name the ids the other way
    // round.
    QTest::newRow("key order decides the repeated key message")
        << QByteArray("{" + verification +
                      R"(,"module_groups":{"9":{"key":"k"}},)"
                      R"("modules":{"b":{"key":"k","value":"1"},"a":{"key":"k","value":"22"}}})")
        << 6;
    // White space around names, colons and commas must not count: only a and x do, 2 bytes.
    QTest::newRow("spaces and a byte order mark")
        << QByteArray("\xef\xbb\xbf {\n " + verification +
                      " ,\t\"module_groups\" : { \"9\" : { \"value\" : \"a\" } } ,"
                      " \"modules\":{ \"1\":{\"value\":\"x\"} ,\"2\" :{ }}\r\n}\n")
        << 2;
    // The spaces inside the array disappear, the repeated en keeps C, and de moves ahead of en.
    // That compact form has 55 bytes, brackets included.
    QTest::newRow("i18n block read by Qt")
        << QByteArray(
               R"({"verification":{"m_count":0,"mg_count":0,"total_bytes":0,"i18n_count":2,"i18n_total_bytes":TOTAL},)"
               R"("i18n":[ {"placeholder":"t","translation":{"en":"A","de":"B","en":"C"}} ] })")
        << 55;
}

// Resolves one text along both paths. The replacement of TOTAL comes first so that both read
// identical bytes.
void TestKFullConfigResolver::textReadInPlaceAsQtReadsIt()
{
    QFETCH(QByteArray, text);
    QFETCH(int, totalBytes);
    text.replace("TOTAL", QByteArray::number(totalBytes));
    const QJsonObject parsed = QJsonDocument::fromJson(text).object();
    // Guards the comparison: had Qt refused the text, its side would be resolving an empty object.
    QVERIFY(!parsed.isEmpty());
    const KJsonIndex index(text);
    QVERIFY(index.isValid());
    ResolveError inPlaceError;
    const FullResolveResult inPlace = resolveFullConfig(index, 42, inPlaceError);
    ResolveError qtError;
    const FullResolveResult viaQt = resolveFullConfig(parsed, 42, qtError);
    QCOMPARE(int(inPlaceError.code), int(qtError.code));
    QCOMPARE(inPlaceError.message, qtError.message);
    QCOMPARE(describe(inPlace), describe(viaQt));
    // Two failures with the same message would also compare equal, so success is demanded
    // separately. A repeated key counts as passed, although it leaves a message behind.
    QVERIFY2(inPlaceError.passed(), qPrintable(inPlaceError.message));
    QVERIFY(!describe(inPlace).isEmpty());
}

// Qt's UTF-8 decoder drops the byte order mark that leads a text without escapes; the
// document holds it, the service counted it, and the stored value keeps it. The mark
// written as an escape is the same text.
void TestKFullConfigResolver::byteOrderMarksOfTextsAreKept_data()
{
    QTest::addColumn<QByteArray>("value");  // as it stands in the text, between the quotes
    QTest::addColumn<QString>("stored");
    // One character in the QString, but three bytes in UTF-8, which is what the size check
    // measures.
    const QString mark(QChar(0xfeff));
    // A hex escape in a C++ literal runs on as long as hex digits follow. The x ends it; a letter
    // from a to f in its place would be drawn into the escape.
    QTest::newRow("led by a raw mark") << QByteArray("\xef\xbb\xbfx") << mark + "x";
    // Six characters in the document stand for one mark of three bytes. With x and the key the
    // declared total is 5, the same as for the raw form above.
    QTest::newRow("led by an escaped mark") << QByteArray("\\ufeffx") << mark + "x";
    QTest::newRow("raw mark inside") << QByteArray("x\xef\xbb\xbfy") << "x" + mark + "y";
    QTest::newRow("escaped mark inside") << QByteArray("x\\uFEFFy") << "x" + mark + "y";
    // Dropping just the first mark would go unnoticed in a test for presence, but here the size
    // would fall from 7 to 4.
    QTest::newRow("two raw marks leading") << QByteArray("\xef\xbb\xbf\xef\xbb\xbf") << mark + mark;
    QTest::newRow("raw mark then an escape") << QByteArray("\xef\xbb\xbf\\n") << mark + "\n";
    QTest::newRow("only a raw mark") << QByteArray("\xef\xbb\xbf") << mark;
}

// Builds a one-module document around the raw value and resolves it in place, checking both the
// stored text and the size counted for it.
void TestKFullConfigResolver::byteOrderMarksOfTextsAreKept()
{
    QFETCH(QByteArray, value);
    QFETCH(QString, stored);
    // Derived from the expected stored text and not from the document text, so an escaped mark and
    // a raw mark lead to the same total.
    const qint64 total = stored.toUtf8().size() + 1;  // the value and the key "k"
    const QByteArray text = R"({"verification":{"m_count":1,"mg_count":0,"total_bytes":)" +
                            QByteArray::number(total) + R"(},"modules":{"1":{"value":")" + value +
                            R"(","key":"k"}}})";
    const KJsonIndex index(text);
    QVERIFY(index.isValid());
    ResolveError error;
    const FullResolveResult result = resolveFullConfig(index, 42, error);
    QVERIFY2(error.passed(), qPrintable(error.message));
    // Data entries are named by id and field. The comparison is by character, so a lost leading
    // mark shows up even if the size had matched.
    QCOMPARE(result.data.toHash().value(QStringLiteral("1/value")).toString(), stored);
    // One byte less is refused: the measure is exact.
    const QByteArray shorter =
        QByteArray(text).replace("\"total_bytes\":" + QByteArray::number(total),
                                 "\"total_bytes\":" + QByteArray::number(total - 1));
    // A fresh error object keeps the outcome of the successful resolve above from being mistaken
    // for that of the second one.
    ResolveError refused;
    resolveFullConfig(KJsonIndex(shorter), 42, refused);
    QCOMPARE(int(refused.code), int(ResolveErrorCode::ConfigVerifyFailed));
}

// The resolver tests need no window system, so this main creates a QCoreApplication only. Unlike
// the merge tests, nothing here writes to a store, and no host setup is needed.
QTEST_GUILESS_MAIN(TestKFullConfigResolver)
#include "tst_kfullconfigresolver.moc"
