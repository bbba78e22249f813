// Diff merge against a real store: project 42's stores hold the full resolve of a base
// document in the stored layout; every row merges one diff against that state.
#include "kresolvetestutil.h"

#include "khosttestmain.h"
#include "khosttestruntime.h"
#include "localdata/klocaldatareader.h"
#include "resolve/kdiffconfigmerger.h"
#include "resolve/kfullconfigresolver.h"

#include <QtTest>

using resolvetest::describe;
using resolvetest::document;
using resolvetest::expandDigests;

namespace {

// Checks what merging a diff into stored state returns: an error code with its message, or the
// exact entries to write. Project 42 is first named in a switch value, then the base document is
// resolved in full and stored before each row, so mergeDiffConfig meets known modules, counters
// and translations. The diff texts are built mostly with diff() and counts(), turned into JSON by
// document() and merged, and describe() flattens the result into a string list that can be
// compared. Rows that need other stored counters overwrite them through putData() before the
// merge.
const qint64 kProject = 42;

// 3 modules, 1 module group (24 bytes), 3 translations (118 bytes).
const char kBase[] =
    "{'verification':{'m_count':3,'mg_count':1,'total_bytes':24,'i18n_count':3,'i18n_total_bytes':"
    "118},"
    "'module_groups':{'201':{'attrs':'g1','value':'gv1','key':'gk1','md5':'MD5(201,g1,gv1)'}},"
    "'modules':{'101':{'attrs':'a1','value':'v1','key':'k1','md5':'MD5(101,a1,v1)'},"
    "'102':{'attrs':'a2','value':'v2','key':'k2','md5':'MD5(102,a2,v2)'},"
    "'103':{'attrs':'a3','value':'v3','md5':'MD5(103,a3,v3)'}},"
    "'i18n':[{'placeholder':'title','translation':{'de':'Titel','en':'Title'}},"
    "{'placeholder':'only','translation':{'fr':'Seul'}}]}";

// A diff whose verification states the base counts unless `verification` overrides them.
QString diff(const QString& sections, const QString& verification = QString())
{
    // An empty override selects the base counts, so this helper cannot build an empty verification
    // block; the rows about a missing or empty block spell out their text.
    QString block = verification.isEmpty()
                        ? QStringLiteral(
                              "'m_count':3,'mg_count':1,'total_bytes':24,'change_bytes':0,"
                              "'i18n_count':3,'i18n_total_bytes':118")
                        : verification;
    // The comma is added only when sections follow, since JSON allows no trailing comma. The
    // three-argument arg() fills the places in one pass, so a percent sign inside a section would
    // not be taken for a place marker.
    return QStringLiteral("{'verification':{%1}%2%3}")
        .arg(block, sections.isEmpty() ? QString() : QStringLiteral(","), sections);
}

// Verification text for a diff that changes counts or sizes. change_bytes is derived as total -
// 24, the distance from the stored base, so the config byte check passes for whatever total is
// given: counts(2, 1, 20) states -4, and 24 - 4 = 20.
QString counts(int m, int mg, int total, int i18nCount = 3, int i18nTotal = 118)
{
    return QStringLiteral(
               "'m_count':%1,'mg_count':%2,'total_bytes':%3,'change_bytes':%4,"
               "'i18n_count':%5,'i18n_total_bytes':%6")
        .arg(m)
        .arg(mg)
        .arg(total)
        .arg(total - 24)
        .arg(i18nCount)
        .arg(i18nTotal);
}

// The three config counters that a successful merge writes back, even when the diff changes
// nothing. They stand in the sorted order in which describe() lists them, because the lists are
// compared element by element.
QStringList counters(int m = 3, int mg = 1, int len = 24)
{
    return {QStringLiteral("data:config/len=%1").arg(len),
            QStringLiteral("data:config/mcount=%1").arg(m),
            QStringLiteral("data:config/mgcount=%1").arg(mg)};
}

// The translation counters, kept apart from counters() because key index entries, where a row has
// them, come between the two groups in the expected lists.
QStringList i18nCounters(int count = 3, int len = 118)
{
    return {QStringLiteral("text:i18n/count=%1").arg(count),
            QStringLiteral("text:i18n/len=%1").arg(len)};
}

}  // namespace

// Each data-driven slot is paired with a slot of the same name ending in _data, which Qt Test
// calls first to fill the table. Renaming one without the other breaks the pairing, and QFETCH
// then finds no column.
class TestKDiffConfigMerger : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void baseIsStored();
    void failures_data();
    void failures();
    void results_data();
    void results();
    void storedTotalsOutOfRange_data();
    void storedTotalsOutOfRange();
    void unservedProjectHasNoStore();
    void malformedDiffsNeverCrash_data();
    void malformedDiffsNeverCrash();

private:
    void putData(const QVariantHash& entries);
};

// Runs once before the other slots. It lists project 42 in the switch value and then proves that
// the project has a data store name; without one, the base could not be stored and the rows below
// would have nothing to merge against.
void TestKDiffConfigMerger::initTestCase()
{
    // The switch must be in place before the first store-name evaluation of this process.
    QVERIFY(runlib::kcc::flushWrite(QStringLiteral("zavazezaz/common/vane_switch"),
                                    QStringLiteral("{\"kpellix\":[42]}")));
    QCOMPARE(dataStoreName(kProject), QStringLiteral("kpx_42_data"));
}

// Qt Test calls this before each test function, and for data-driven ones before each row. A
// counter that a previous row overwrote through putData() is therefore written again from the
// base, and rows do not depend on their order.
void TestKDiffConfigMerger::init()
{
    ResolveError error;
    const FullResolveResult base =
        resolveFullConfig(document(QLatin1String(kBase)), kProject, error);
    QCOMPARE(int(error.code), 0);
    QVERIFY(resolvetest::storeFullResult(base));
}

// Writes raw entries into the project's data store, past the resolver, so that rows can set
// counters no valid document would produce.
void TestKDiffConfigMerger::putData(const QVariantHash& entries)
{
    if (entries.isEmpty()) {
        return;
    }
    runlib::kcc::WriteOptions options;
    options.store = dataStoreName(kProject);
    bool ok = false;
    // The callback reports into a local variable by reference, so the wait for the store writes
    // must come before ok is read and before this function returns.
    options.callback = [&ok](bool success, const QVariantMap&) { ok = success; };
    QVERIFY(runlib::kcc::service()->writeOne(resolvetest::puts(entries), options));
    khosttest::runtime().waitForStoreWrites();
    QVERIFY(ok);
}

// Reads the base back through the local data reader. If this fails, the "local count" and "local
// total bytes" numbers expected in the other rows have lost their basis.
void TestKDiffConfigMerger::baseIsStored()
{
    const KLocalDataReader reader(kProject);
    // Size counts the attrs, value and key texts and leaves out ids and md5: 101 and 102 give 6
    // each, 103 has no key and gives 4, and 201 gives 2 + 3 + 3 = 8, together 24.
    QCOMPARE(reader.configLength(), qint64(24));
    QCOMPARE(reader.moduleCount(), qint64(3));
    QCOMPARE(reader.moduleGroupCount(), qint64(1));
    // Counts pairs of placeholder and locale, not placeholders: title has de and en, only has fr.
    QCOMPARE(reader.i18nCount(), qint64(3));
    // Length of the i18n array as compact JSON: 65 for the title entry, 50 for the other, one
    // comma and two brackets.
    QCOMPARE(reader.i18nLength(), qint64(118));
    QCOMPARE(reader.attrs(QStringLiteral("102")), QStringLiteral("a2"));
    QCOMPARE(reader.stringList(QStringLiteral("i18n/title")), (QStringList{"de", "en"}));
    // Modules and module groups are looked up by id in the same way, so the group id 201 can stand
    // beside the module ids.
    QVERIFY(reader.allPresent({"101", "102", "103", "201"}));
}

// Code 1 means that the verification block is unusable, 2 that a declared count or size does not
// match the stored state plus the change, and 3 that a target or its digest is wrong. To reach a
// later check, a row must satisfy the ones before it, which is why many rows adjust their counts.
void TestKDiffConfigMerger::failures_data()
{
    QTest::addColumn<QString>("doc");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");

    QTest::newRow("no verification") << "{'modules':{}}" << 1 << "verification field can not find";
    QTest::newRow("empty verification")
        << "{'verification':{},'modules':{}}" << 1 << "verification info is empty";
    QTest::newRow("no change_bytes") << diff("", "'m_count':3,'mg_count':1,'total_bytes':24") << 1
                                     << "verification can not find change_bytes";
    // change_bytes is present here, so the complaint is about the negative value and not about a
    // missing field.
    QTest::newRow("negative m_count")
        << diff("", "'m_count':-2,'mg_count':1,'total_bytes':24,'change_bytes':0") << 1
        << "m_count count: -2 error";
    // The rule is declared total = stored total + declared change. Here 24 + 0 is not 30.
    QTest::newRow("total bytes")
        << diff("",
                "'m_count':3,'mg_count':1,'total_bytes':30,'change_bytes':0,"
                "'i18n_total_bytes':118,'i18n_count':3")
        << 2 << "total bytes verify failed. total bytes:30, change bytes:0, local total bytes:24";
    // Once config_total_bytes is in force, its partner is config_change_bytes. That field is
    // absent and reads as 0, and the -4 in change_bytes is not used in its place, so 24 + 0 is
    // compared with 20.
    QTest::newRow("config total without config change")
        << diff("",
                "'m_count':3,'mg_count':1,'total_bytes':24,'config_total_bytes':20,'change_bytes':-"
                "4,"
                "'i18n_total_bytes':118,'i18n_count':3")
        << 2 << "total bytes verify failed. total bytes:20, change bytes:0, local total bytes:24";
    // The translation size follows the same rule with its own fields: 118 + 5 = 123, not 118.
    QTest::newRow("i18n bytes")
        << diff("",
                "'m_count':3,'mg_count':1,'total_bytes':24,'change_bytes':0,'i18n_count':3,"
                "'i18n_total_bytes':118,'i18n_change_bytes':5")
        << 2
        << "i18n total bytes verify failed. i18n total bytes:118, i18n change bytes:5, i18n local "
           "total bytes:118";
    // The default block still declares one group, while one stored plus one added makes two.
    QTest::newRow("group count")
        << diff("'module_groups':{'added':{'202':{'md5':'x'}}}") << 2
        << "module_groups count verify failed. supposed count: 1, local count: 1, change count: 1";
    // Change is added minus removed: 2 - 1 = 1, so 3 + 1 = 4 and the declared 5 is refused.
    QTest::newRow("module count: add two, remove one, 5 declared")
        << diff("'modules':{'added':{'104':{},'105':{}},'removed_objs':{'103':{}}}",
                counts(5, 1, 24))
        << 2 << "modules count verify failed. supposed count: 5, local count: 3, change count: 1";
    // When removed_objs holds items, only these count: 3 - 1 = 2, whatever the removed list names.
    QTest::newRow("module count: removed_objs counts, removed does not")
        << diff("'modules':{'removed_objs':{'101':{'key':'k1'}},'removed':['102','103']}",
                counts(0, 1, 24))
        << 2 << "modules count verify failed. supposed count: 0, local count: 3, change count: -1";
    // An empty removed_objs still takes precedence over the removed list in the count: the change
    // is 0, and 3 is compared with the declared 2.
    QTest::newRow("module count: empty removed_objs subtracts 0")
        << diff("'modules':{'removed_objs':{},'removed':['102']}", counts(2, 1, 24)) << 2
        << "modules count verify failed. supposed count: 2, local count: 3, change count: 0";
    // The declared 5 equals 3 + 2, so the count check passes and the existence check is reached.
    // One stored id, 101, is enough to refuse the whole section although 104 is new.
    QTest::newRow("added exists")
        << diff("'modules':{'added':{'104':{'md5':'x'},'101':{'md5':'y'}}}", counts(5, 1, 24)) << 3
        << "added targets already exist";
    QTest::newRow("group added exists")
        << diff("'module_groups':{'added':{'201':{'md5':'y'}}}", counts(3, 2, 24)) << 3
        << "added targets already exist";
    // Modifying changes no count, so the default block fits. Each modified id has to be stored
    // already; 101 is, 999 is not.
    QTest::newRow("modified not found")
        << diff("'modules':{'modified':{'101':{},'999':{}}}") << 3 << "modified targets not found";
    QTest::newRow("removed_objs not found")
        << diff("'modules':{'removed_objs':{'999':{}}}", counts(2, 1, 24)) << 3
        << "removed targets not found";
    // Without removed_objs the removed list does count: 3 - 2 = 1 matches, and the merge gets as
    // far as looking for 999.
    QTest::newRow("removed not found")
        << diff("'modules':{'removed':['101','999']}", counts(1, 1, 24)) << 3
        << "removed targets not found";
    QTest::newRow("md5 mismatch")
        << diff("'modules':{'modified':{'101':{'value':'nv','md5':'0000000000000000'}}}") << 3
        << "md5 Verify failed.id:101";
    // A field absent from the diff is taken from the store before the digest is checked. 101
    // matches with its stored v1. 102 and 103 do not, since 103 is stored with a3 and not a1. The
    // check goes on after the first mismatch, so the message names 103.
    QTest::newRow("md5 over stored value, new attrs, last mismatch wins")
        << diff(
               "'modules':{'modified':{'101':{'attrs':'x','md5':'MD5(101,x,v1)'},"
               "'102':{'attrs':'y','md5':'MD5(102,y,wrong)'},'103':{'value':'z','md5':'MD5(103,a1,"
               "z)'}}}")
        << 3 << "md5 Verify failed.id:103";
    QTest::newRow("group section failure stops before modules")
        << diff("'module_groups':{'modified':{'999':{}}},'modules':{'modified':{'998':{}}}") << 3
        << "modified targets not found";
    // An i18n step that fails keeps its message only if the count still agrees. Here nothing is
    // added, 3 = 3 holds, and code 3 comes through; the same goes for the next failing steps.
    QTest::newRow("i18n added without translation")
        << diff("'i18n':{'added':{'p':{}}}") << 3 << "addedObj can not find translation field";
    QTest::newRow("i18n added exists")
        << diff("'i18n':{'added':{'title':{'translation':{'en':'X'}}}}") << 3
        << "added targets already exist";
    QTest::newRow("i18n modified without translation")
        << diff("'i18n':{'modified':{'title':{'locale':[]}}}") << 3
        << "modifiedObj can not find translation field";
    QTest::newRow("i18n modify target not found")
        << diff("'i18n':{'modified':{'title':{'translation':{'fr':'x'}}}}") << 3
        << "modify targets not found";
    QTest::newRow("i18n removed without locale") << diff("'i18n':{'removed_objs':{'title':{}}}")
                                                 << 3 << "removedObj can not find locale field";
    // The placeholder title exists, but only with de and en. Removal is checked for each locale,
    // not for the placeholder alone.
    QTest::newRow("i18n removed not found")
        << diff("'i18n':{'removed_objs':{'title':{'locale':['fr']}}}") << 3
        << "removed targets not found";
    QTest::newRow("i18n count")
        << diff("'i18n':{'added':{'new':{'translation':{'en':'N'}}}}") << 2
        << "i18n count verify failed. supposed count: 3, local count: 3, change count: 1";
    // new/en is counted before title/en is found to exist, so the change is 1. The count check
    // still runs after the failed step, and 3 + 1 against the declared 3 replaces code 3 with code
    // 2.
    QTest::newRow("i18n count message replaces a failed step's")
        << diff(
               "'i18n':{'added':{'new':{'translation':{'en':'N'}},'title':{'translation':{'en':'x'}"
               "}}}")
        << 2 << "i18n count verify failed. supposed count: 3, local count: 3, change count: 1";
    QTest::newRow("empty i18n section is count-checked")
        << diff("'i18n':{}", counts(3, 1, 24, 4)) << 2
        << "i18n count verify failed. supposed count: 4, local count: 3, change count: 0";
}

// Compares code and message exactly, then makes sure that nothing from a partly processed diff is
// handed back.
void TestKDiffConfigMerger::failures()
{
    QFETCH(QString, doc);
    QFETCH(int, code);
    QFETCH(QString, message);
    ResolveError error;
    const DiffResolveResult result = mergeDiffConfig(document(doc), kProject, error);
    QCOMPARE(int(error.code), code);
    QCOMPARE(error.message, expandDigests(message));
    // Nothing of a failed merge can be written.
    QCOMPARE(result.projectId, kProject);
    // describe() has to be empty even where a section had entries prepared before the error was
    // met.
    QCOMPARE(describe(result), QStringList());
}

// Expected lists follow the order of describe(): data, key, text and index entries, then removed
// keys and the id lists. A new row must keep that order, because QCOMPARE on string lists is
// sensitive to it.
void TestKDiffConfigMerger::results_data()
{
    QTest::addColumn<QString>("doc");
    QTest::addColumn<QStringList>("entries");

    QTest::newRow("no change") << diff("") << counters() + i18nCounters();
    // 3 + 2 - 1 = 4 modules. 105 has no attrs and no key, so it gets neither entry. For 103 all
    // three field keys are removed, and moduleIds names only the removed module here.
    QTest::newRow("add two, remove one")
        << diff(
               "'modules':{'added':{'104':{'attrs':'a4','value':'v4','md5':'m4','key':'k4'},"
               "'105':{'value':'v5','md5':'m5'}},'removed_objs':{'103':{}}}",
               counts(4, 1, 24))
        << QStringList{"data:104/attrs=a4", "data:104/md5=m4", "data:104/value=v4",
                       "data:105/md5=m5", "data:105/value=v5"} +
               counters(4) + QStringList{"key:k4=104"} + i18nCounters() +
               QStringList{"moduleIds:103", "moduleRemovedKeys:103/md5,103/attrs,103/value"};
    // 103 stays because removed_objs has items. Only 101 brings its key along, so k1 is the one
    // key dropped from the index.
    QTest::newRow("removed_objs used, removed ignored")
        << diff("'modules':{'removed_objs':{'101':{'key':'k1'},'102':{}},'removed':['103']}",
                counts(1, 1, 24))
        << counters(1) + i18nCounters() +
               QStringList{
                   "moduleIds:101,102",
                   "moduleRemovedKeys:101/md5,101/attrs,101/value,102/md5,102/attrs,102/value",
                   "moduleRemovedIdKeys:k1"};
    // The list takes effect here although it is not counted, hence m_count stays 3. It carries
    // bare ids, so no key can be named for removal.
    QTest::newRow("empty removed_objs: removed removes, keys stay indexed")
        << diff("'modules':{'removed_objs':{},'removed':['102']}")
        << counters() + i18nCounters() +
               QStringList{"moduleIds:102", "moduleRemovedKeys:102/md5,102/attrs,102/value"};
    QTest::newRow("removed group keys")
        << diff("'module_groups':{'removed_objs':{'201':{'key':'gk1'}}}", counts(3, 0, 24))
        << counters(3, 0) + i18nCounters() +
               QStringList{"groupIds:201", "groupRemovedKeys:201/md5,201/attrs,201/value",
                           "groupRemovedIdKeys:gk1"};
    // The stored a1 is read in, the digest is checked over it, and all three fields are written
    // out together.
    QTest::newRow("value-only modification keeps stored attrs")
        << diff("'modules':{'modified':{'101':{'value':'nv','md5':'MD5(101,a1,nv)'}}}")
        << QStringList{"data:101/attrs=a1", "data:101/md5=MD5(101,a1,nv)", "data:101/value=nv"} +
               counters() + i18nCounters() + QStringList{"moduleIds:101"};
    // Digests compare without regard to case, and the text is stored as the diff spelled it.
    QTest::newRow("upper-case md5 merges")
        << diff("'modules':{'modified':{'102':{'attrs':'x','value':'y','md5':'MD5UP(102,x,y)'}}}")
        << QStringList{"data:102/attrs=x", "data:102/md5=MD5UP(102,x,y)", "data:102/value=y"} +
               counters() + i18nCounters() + QStringList{"moduleIds:102"};
    // Without an md5 the new value is not taken over. The key is still handled apart: k9 is added
    // and k1 dropped, and the dropped key is listed under groupRemovedIdKeys although 101 is a
    // module.
    QTest::newRow("modification without md5 changes only the key")
        << diff("'modules':{'modified':{'101':{'value':'ignored','key':'k9','replaced_key':'k1'}}}")
        << counters() + QStringList{"key:k9=101"} + i18nCounters() +
               QStringList{"moduleIds:101", "groupRemovedIdKeys:k1"};
    // With key equal to replaced_key, writing and then removing k1 would lose the entry, so
    // neither is done.
    QTest::newRow("unchanged key leaves the key index alone")
        << diff("'modules':{'modified':{'101':{'key':'k1','replaced_key':'k1'}}}")
        << counters() + i18nCounters() + QStringList{"moduleIds:101"};
    QTest::newRow("group modification replaces its key")
        << diff(
               "'module_groups':{'modified':{'201':{'attrs':'ng','md5':'MD5(201,ng,gv1)','key':'"
               "gk2',"
               "'replaced_key':'gk1'}}}")
        << QStringList{"data:201/attrs=ng", "data:201/md5=MD5(201,ng,gv1)", "data:201/value=gv1"} +
               counters() + QStringList{"key:gk2=201"} + i18nCounters() +
               QStringList{"groupIds:201", "groupRemovedIdKeys:gk1"};
    // The diff names 102 before 101, but a QJsonObject keeps its names sorted, so the modified ids
    // come out as 101, 102, after the added 104.
    QTest::newRow("added then modified ids, in that order")
        << diff(
               "'modules':{'added':{'104':{'md5':'m4'}},'modified':{'102':{'key':'k2b'},'101':{}}}",
               counts(4, 1, 24))
        << QStringList{"data:104/md5=m4"} + counters(4) + QStringList{"key:k2b=102"} +
               i18nCounters() + QStringList{"moduleIds:104,101,102"};
    // Module 103 held a3 and v3, 4 bytes, so the total falls from 24 to 20.
    QTest::newRow("negative change_bytes")
        << diff("'modules':{'removed_objs':{'103':{}}}", counts(2, 1, 20))
        << counters(2, 1, 20) + i18nCounters() +
               QStringList{"moduleIds:103", "moduleRemovedKeys:103/md5,103/attrs,103/value"};
    // The config pair replaces the general one: 24 - 4 = 20 is checked and stored, while
    // total_bytes 5 and change_bytes 99 have no influence.
    QTest::newRow("config-only totals")
        << diff(
               "",
               "'m_count':3,'mg_count':1,'total_bytes':5,'config_total_bytes':20,'change_bytes':99,"
               "'config_change_bytes':-4,'i18n_count':3,'i18n_total_bytes':118")
        << counters(3, 1, 20) + i18nCounters();
    // With its last locale gone, the placeholder loses its index entry as well. The -30 is taken
    // as declared and not measured against the removed text: 118 - 30 = 88.
    QTest::newRow("removal of the last locale")
        << diff("'i18n':{'removed_objs':{'only':{'locale':['fr']}}}",
                "'m_count':3,'mg_count':1,'total_bytes':24,'change_bytes':0,'i18n_count':2,"
                "'i18n_total_bytes':88,'i18n_change_bytes':-30")
        << counters() + i18nCounters(2, 88) +
               QStringList{"removedKeys:fr/only", "removedIndexKeys:i18n/only"};
    QTest::newRow("removal of one of two locales")
        << diff("'i18n':{'removed_objs':{'title':{'locale':['de']}}}", counts(3, 1, 24, 2))
        << counters() + i18nCounters(2) +
               QStringList{"index:i18n/title=[en]", "removedKeys:de/title"};
    // One translation in and one out leaves 3. The index starts as [de,en], gains fr and loses de,
    // and is written once with the final state.
    QTest::newRow("locale added and another removed on one placeholder")
        << diff(
               "'i18n':{'added':{'title':{'translation':{'fr':'Titre'}}},"
               "'removed_objs':{'title':{'locale':['de']}}}",
               counts(3, 1, 24, 3))
        << counters() + QStringList{"text:fr/title=Titre"} + i18nCounters(3) +
               QStringList{"index:i18n/title=[en,fr]", "removedKeys:de/title"};
    // title/fr, new/en and new/de add 3 to the stored 3. The placeholder without translations gets
    // no index entry, and the empty text given for title/en produces no text entry.
    QTest::newRow("i18n added and modified")
        << diff(
               "'i18n':{'added':{'title':{'translation':{'fr':'Titre'}},'new':{'translation':{'en':"
               "'N','de':'D'}},"
               "'none':{'translation':{}}},"
               "'modified':{'only':{'translation':{'fr':'Seul!'}},'title':{'translation':{'en':''}}"
               "}}",
               counts(3, 1, 24, 6))
        << counters() +
               QStringList{"text:de/new=D", "text:en/new=N", "text:fr/only=Seul!",
                           "text:fr/title=Titre"} +
               i18nCounters(6) +
               QStringList{"index:i18n/new=[de,en]", "index:i18n/title=[de,en,fr]"};
}

// The message is compared first, so that an unexpected refusal shows its reason in the test
// output. The digest marks in the expected entries are expanded before the comparison.
void TestKDiffConfigMerger::results()
{
    QFETCH(QString, doc);
    QFETCH(QStringList, entries);
    ResolveError error;
    const DiffResolveResult result = mergeDiffConfig(document(doc), kProject, error);
    QCOMPARE(error.message, QString());
    QCOMPARE(int(error.code), 0);
    QCOMPARE(result.projectId, kProject);
    QCOMPARE(describe(result), expandDigests(entries));
}

// Each row overwrites one stored counter of the base, then checks how the merge reads and adds it.
void TestKDiffConfigMerger::storedTotalsOutOfRange_data()
{
    QTest::addColumn<QVariantHash>("stored");
    QTest::addColumn<QString>("doc");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");

    QTest::newRow("change -120 against 1000 gives 880")
        << QVariantHash{{"config/len", "1000"}}
        << diff("",
                "'m_count':3,'mg_count':1,'total_bytes':880,'change_bytes':-120,'i18n_count':3,"
                "'i18n_total_bytes':118")
        << 0 << "";
    // 2^32 - 1 is -1 in 32 bits; -1 + INT_MIN would wrap around onto INT_MAX.
    QTest::newRow("sum below the 32-bit range does not wrap")
        << QVariantHash{{"config/len", "4294967295"}}
        << diff("",
                "'m_count':3,'mg_count':1,'total_bytes':2147483647,'change_bytes':-2147483648,"
                "'i18n_count':3,'i18n_total_bytes':118")
        << 2
        << "total bytes verify failed. total bytes:2147483647, change bytes:-2147483648, local "
           "total bytes:-1";
    // 4294967306 is 2^32 + 10, so the stored size reads as 10, and 10 + 0 matches.
    QTest::newRow("stored total cut to its low 32 bits")
        << QVariantHash{{"config/len", "4294967306"}}
        << diff("",
                "'m_count':3,'mg_count':1,'total_bytes':10,'change_bytes':0,'i18n_count':3,"
                "'i18n_total_bytes':118")
        << 0 << "";
    // Unreadable text is no error of its own: 0 + 7 = 7 satisfies the translation size check,
    // while the config size still matches at 24.
    QTest::newRow("text abc reads as 0")
        << QVariantHash{{"i18n/len", "abc"}}
        << diff("",
                "'m_count':3,'mg_count':1,'total_bytes':24,'change_bytes':0,'i18n_count':3,"
                "'i18n_total_bytes':7,'i18n_change_bytes':7")
        << 0 << "";
    // Unlike the sizes, this count is kept in 64 bits. It is the largest qint64, so adding 1
    // directly would overflow, which is undefined for signed integers in C++.
    QTest::newRow("huge stored count cannot overflow")
        << QVariantHash{{"config/mcount", "9223372036854775807"}}
        << diff("'modules':{'added':{'104':{}}}", counts(3, 1, 24)) << 2
        << "modules count verify failed. supposed count: 3, local count: 9223372036854775807, "
           "change count: 1";
}

// The overwrite has to be finished before the merge reads the counters; putData() waits for it.
// The returned entries do not matter here, only the outcome.
void TestKDiffConfigMerger::storedTotalsOutOfRange()
{
    QFETCH(QVariantHash, stored);
    QFETCH(QString, doc);
    QFETCH(int, code);
    QFETCH(QString, message);
    putData(stored);
    ResolveError error;
    mergeDiffConfig(document(doc), kProject, error);
    QCOMPARE(error.message, message);
    QCOMPARE(int(error.code), code);
}

void TestKDiffConfigMerger::unservedProjectHasNoStore()
{
    // Project 7 is not listed by the switch: nothing exists for it, so a modification fails.
    ResolveError error;
    // The declared module count and total of 0 match an absent store, so the merge gets as far as
    // the target check. mg_count 1 does no harm because the diff has no module_groups section.
    mergeDiffConfig(document(diff("'modules':{'modified':{'101':{}}}",
                                  "'m_count':0,'mg_count':1,"
                                  "'total_bytes':0,'change_bytes':0")),
                    7, error);
    QCOMPARE(int(error.code), 3);
    QCOMPARE(error.message, QStringLiteral("modified targets not found"));
}

// Rows with wrong JSON types or extreme numbers. No particular message is expected, only a refusal
// without entries.
void TestKDiffConfigMerger::malformedDiffsNeverCrash_data()
{
    QTest::addColumn<QString>("doc");
    QTest::newRow("sections of wrong types") << diff(
        "'modules':{'added':5,'modified':[1],'removed_objs':'x','removed':{}},'module_groups':[],"
        "'i18n':{'added':[],'modified':7,'removed_objs':{'title':{'locale':5}}}",
        counts(3, 1, 24, 5));
    QTest::newRow("items of wrong types") << diff(
        "'modules':{'added':{'104':[]},'modified':{'101':5,'102':{'md5':[],'key':{}}},'removed':[1,"
        "null]}",
        counts(4, 1, 24));
    QTest::newRow("translations of wrong types") << diff(
        "'i18n':{'added':{'p':{'translation':[1,2]}},'modified':{'title':{'translation':{'en':[]}}}"
        ","
        "'removed_objs':{'only':{'locale':[5]}}}");
    // Converting 1e300 directly to an integer type is undefined in C++, so these fields need a
    // range check before the conversion.
    QTest::newRow("huge change fields")
        << diff("",
                "'m_count':1e300,'mg_count':1,'total_bytes':1e300,'change_bytes':-1e300,"
                "'config_change_bytes':1e300,'i18n_change_bytes':-1e300");
}

// A row that merged successfully would fail here, so a new row must hold something the merge
// refuses, not just something odd.
void TestKDiffConfigMerger::malformedDiffsNeverCrash()
{
    QFETCH(QString, doc);
    ResolveError error;
    const DiffResolveResult result = mergeDiffConfig(document(doc), kProject, error);
    QVERIFY2(!error.passed(), qPrintable(error.message));
    QCOMPARE(describe(result), QStringList());
}

// The test class is declared in a .cpp file, so the moc file has to be included below it;
// otherwise its meta-object is undefined at link time.
KPELLIX_HOST_TEST_MAIN(TestKDiffConfigMerger)
#include "tst_kdiffconfigmerger.moc"
