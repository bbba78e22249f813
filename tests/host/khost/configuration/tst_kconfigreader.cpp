// KConfigReader against the real store: items by id and by key, every typed getter on
// present, absent and wrongly typed values, translations with a fallback locale; only
// the items on the ids list in force for the client apply.
#include "khosttestmain.h"
#include "khosttestruntime.h"
#include "kstoredids.h"

#include <applib/korlix.h>
#include <khost/configuration/kconfigreader.h>
#include <khost/hostruntime.h>
#include <runlib/kcc.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

using khost::KConfigReader;

namespace {

// Filled once in initTestCase and then shared by several tests, so its items and its ids list must
// stay as they are. Tests that change lists use project numbers of their own (72, 74, 76 to 79).
// Two numbers have to stay unwritten: 71, which itemsByIdAndKey reads as another project, and 73,
// which neverSyncedIsNotAbsent needs without any data.
constexpr qint64 kProject = 70;

// Writes a single entry and reports whether that worked, so callers wrap it in QVERIFY. Project
// and store make up the store name: project 70 with "data" gives "kpx_70_data".
bool put(const QString& store, const QString& key, const QVariant& value, qint64 project = kProject)
{
    runlib::kcc::WriteOptions options;
    options.store = QStringLiteral("kpx_%1_%2").arg(project).arg(store);
    return runlib::kcc::flushWrite(key, value, {}, {}, options);
}

// An item as the library stores it: value, attrs, digest, and its key in the key index.
bool putItem(qint64 id, const QString& key, const QString& value,
             const QString& attrs = QStringLiteral("a"), qint64 project = kProject)
{
    // For id 1 the entries are "1/value", "1/attrs" and "1/md5" in the data store, and the key
    // index maps the key to the text "1".
    const QString prefix = QString::number(id);
    // The chain stops at the first write that fails and returns false. An empty key skips the
    // index entry, which makes an item reachable by id only. The version entry comes last and is
    // what makes a project count as synced: without it the reader answers NeverSynced in place of
    // Absent.
    return put(QStringLiteral("data"), prefix + QStringLiteral("/value"), value, project) &&
           put(QStringLiteral("data"), prefix + QStringLiteral("/attrs"), attrs, project) &&
           put(QStringLiteral("data"), prefix + QStringLiteral("/md5"),
               QStringLiteral("md5-%1").arg(id), project) &&
           (key.isEmpty() || put(QStringLiteral("id_key"), key, prefix, project)) &&
           put(QStringLiteral("data"), QStringLiteral("config/ver"), QStringLiteral("3"), project);
}

// Which of the two items 1 ("one") and 2 ("two") of a project a reader answers, by id
// and by key: "1", "2", "1,2" or "".
QString visible(qint64 project)
{
    // Makes a new reader on each call, so tests can call this after each change of lists or
    // filters. The project must hold the values "v1" and "v2" exactly, because the lookup by key
    // counts an item as visible only when its text matches.
    const KConfigReader reader(project);
    QStringList ids;
    for (qint64 id : {1, 2}) {
        const bool byId = reader.value(id).has_value();
        const bool byKey =
            reader.text(id == 1 ? QStringLiteral("one") : QStringLiteral("two"), QString(),
                        nullptr) == (id == 1 ? QStringLiteral("v1") : QStringLiteral("v2"));
        if (byId != byKey) {
            // A disagreement is returned as text instead of ids, so it fails the caller's
            // comparison and shows up in the message of that failure.
            return QStringLiteral("by id and by key differ for %1").arg(id);
        }
        if (byId) {
            ids << QString::number(id);
        }
    }
    return ids.join(QLatin1Char(','));
}

}  // namespace

// Needed to carry the status in a test data column and to fetch it again with QFETCH.
Q_DECLARE_METATYPE(KConfigReader::Status)

class TestKConfigReader : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void itemsByIdAndKey();
    void getters_data();
    void getters();
    void translations_data();
    void translations();
    void targeting_data();
    void targeting();
    void withoutListForTheFiltersTheLastStoredApplies();
    void filterChangeMovesItems();
    void listForms_data();
    void listForms();
    void idsOfEveryLength_data();
    void idsOfEveryLength();
    void anotherProcessesWritesAreSeen();
    void readsFromManyThreads();
    void neverSyncedIsNotAbsent();
    // Has to stay the last slot: Qt Test runs the slots in the order of their declaration, and
    // this one closes the runtime, which nothing in this class opens again.
    void noStoreIsAbsent();
};

// Runs once before all other tests. The values are picked so that one getter accepts what another
// has to refuse: "4.5" is valid JSON but no integer, and "yes" is text but no boolean.
void TestKConfigReader::initTestCase()
{
    QVERIFY(putItem(1, QStringLiteral("t.text"), QStringLiteral("Welcome"),
                    QStringLiteral("{\"type\":\"banner\"}")));
    QVERIFY(putItem(2, QStringLiteral("t.int"), QStringLiteral("42")));
    // The blanks are part of the stored value; the integer getter has to ignore them.
    QVERIFY(putItem(3, QStringLiteral("t.negative"), QStringLiteral(" -7 ")));
    QVERIFY(putItem(4, QStringLiteral("t.fraction"), QStringLiteral("4.5")));
    // 20 digits, while the largest 64-bit integer, 9223372036854775807, has 19.
    QVERIFY(putItem(5, QStringLiteral("t.huge"), QStringLiteral("99999999999999999999")));
    QVERIFY(putItem(6, QStringLiteral("t.true"), QStringLiteral("true")));
    QVERIFY(putItem(7, QStringLiteral("t.false"), QStringLiteral("false")));
    QVERIFY(putItem(8, QStringLiteral("t.yes"), QStringLiteral("yes")));
    QVERIFY(putItem(9, QStringLiteral("t.object"), QStringLiteral("{\"limit\":10,\"on\":true}")));
    QVERIFY(putItem(10, QStringLiteral("t.array"), QStringLiteral("[1001,1002]")));
    // The quotes belong to the stored value, which makes it a valid JSON string. "Welcome" above
    // has none and is therefore not JSON.
    QVERIFY(putItem(11, QStringLiteral("t.string"), QStringLiteral("\"quoted\"")));
    QVERIFY(putItem(12, QStringLiteral("t.broken"), QStringLiteral("{\"a\":")));
    QVERIFY(putItem(13, QStringLiteral("t.empty"), QString()));
    // Begins with a valid number but goes on after it, to catch a parser that stops at the first
    // value.
    QVERIFY(putItem(14, QStringLiteral("t.two"), QStringLiteral("1,2")));
    // A key whose item has no digest (removed): absent, as the item is.
    QVERIFY(put(QStringLiteral("id_key"), QStringLiteral("t.stale"), QStringLiteral("99")));
    QVERIFY(put(QStringLiteral("data"), QStringLiteral("99/value"), QStringLiteral("left over")));
    // An item without a key.
    QVERIFY(putItem(20, QString(), QStringLiteral("keyless"), QStringLiteral("b")));
    // Items the document holds for other clients: stored, not on this client's list.
    QVERIFY(putItem(30, QStringLiteral("t.other"), QStringLiteral("not for us")));
    QVERIFY(putItem(31, QString(), QStringLiteral("not for us either")));
    // 99 is listed although its item has no digest, so its absence comes from the item and not
    // from the list. 30 and 31 are the reverse: complete items that are left off the list.
    QVERIFY(
        khosttest::storeIdsList(kProject, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 20, 99}));
}

void TestKConfigReader::itemsByIdAndKey()
{
    const KConfigReader reader(kProject);
    QCOMPARE(reader.projectId(), kProject);
    QCOMPARE(reader.value(1), std::optional<QString>(QStringLiteral("Welcome")));
    QCOMPARE(reader.attrs(1), std::optional<QString>(QStringLiteral("{\"type\":\"banner\"}")));
    QCOMPARE(reader.value(20), std::optional<QString>(QStringLiteral("keyless")));
    QCOMPARE(reader.attrs(20), std::optional<QString>(QStringLiteral("b")));
    QCOMPARE(reader.idOfKey(QStringLiteral("t.text")), std::optional<qint64>(1));
    QCOMPARE(reader.valueOfKey(QStringLiteral("t.text")),
             std::optional<QString>(QStringLiteral("Welcome")));
    QCOMPARE(reader.attrsOfKey(QStringLiteral("t.text")),
             std::optional<QString>(QStringLiteral("{\"type\":\"banner\"}")));
    // An item with an empty value exists; its value is the empty text.
    QCOMPARE(reader.value(13), std::optional<QString>(QString()));

    // 999 was never stored, and 0 and -1 are not used as ids. All three have to give an empty
    // optional, just like an unknown or an empty key.
    QCOMPARE(reader.value(999), std::nullopt);
    QCOMPARE(reader.value(0), std::nullopt);
    QCOMPARE(reader.value(-1), std::nullopt);
    QCOMPARE(reader.idOfKey(QStringLiteral("no.such.key")), std::nullopt);
    QCOMPARE(reader.idOfKey(QString()), std::nullopt);
    // Its value is still in the store and its id is on the list, yet without a digest the item
    // does not count as present.
    QCOMPARE(reader.value(99), std::nullopt);
    QCOMPARE(reader.valueOfKey(QStringLiteral("t.stale")), std::nullopt);
    // Another project's stores hold none of this.
    QCOMPARE(KConfigReader(kProject + 1).value(1), std::nullopt);
    QCOMPARE(KConfigReader(kProject + 1).idOfKey(QStringLiteral("t.text")), std::nullopt);
}

// The expected values of the rows that are not Found must equal the defaults that getters() passes
// in: "dflt" for text and JSON, -1 for integers and true for booleans. Change them in both places
// together.
void TestKConfigReader::getters_data()
{
    QTest::addColumn<QString>("getter");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("expected");  // the default where the status is not Found
    QTest::addColumn<KConfigReader::Status>("status");
    using S = KConfigReader::Status;

    QTest::newRow("text present") << "text"
                                  << "t.text" << QVariant("Welcome") << S::Found;
    QTest::newRow("text of a number") << "text"
                                      << "t.int" << QVariant("42") << S::Found;
    // An empty value is a real value for the text getter. The integer and JSON rows further down
    // expect WrongType for the same item, because there is nothing to parse.
    QTest::newRow("text empty value") << "text"
                                      << "t.empty" << QVariant("") << S::Found;
    QTest::newRow("text absent") << "text"
                                 << "t.none" << QVariant("dflt") << S::Absent;
    QTest::newRow("text removed item") << "text"
                                       << "t.stale" << QVariant("dflt") << S::Absent;

    QTest::newRow("integer present") << "integer"
                                     << "t.int" << QVariant(qint64(42)) << S::Found;
    QTest::newRow("integer negative with blanks")
        << "integer"
        << "t.negative" << QVariant(qint64(-7)) << S::Found;
    QTest::newRow("integer fraction") << "integer"
                                      << "t.fraction" << QVariant(qint64(-1)) << S::WrongType;
    QTest::newRow("integer beyond 64 bits") << "integer"
                                            << "t.huge" << QVariant(qint64(-1)) << S::WrongType;
    QTest::newRow("integer of text") << "integer"
                                     << "t.text" << QVariant(qint64(-1)) << S::WrongType;
    QTest::newRow("integer empty value") << "integer"
                                         << "t.empty" << QVariant(qint64(-1)) << S::WrongType;
    QTest::newRow("integer absent") << "integer"
                                    << "t.none" << QVariant(qint64(-1)) << S::Absent;

    QTest::newRow("boolean true") << "boolean"
                                  << "t.true" << QVariant(true) << S::Found;
    // The default passed in is true, so a result of false can only come from the store.
    QTest::newRow("boolean false") << "boolean"
                                   << "t.false" << QVariant(false) << S::Found;
    // The expected true is the default here, not a reading of "yes". Only the status tells the two
    // apart.
    QTest::newRow("boolean of yes") << "boolean"
                                    << "t.yes" << QVariant(true) << S::WrongType;
    QTest::newRow("boolean of a number") << "boolean"
                                         << "t.int" << QVariant(true) << S::WrongType;
    QTest::newRow("boolean absent") << "boolean"
                                    << "t.none" << QVariant(true) << S::Absent;

    QTest::newRow("json object") << "json"
                                 << "t.object" << QVariant(QJsonObject{{"limit", 10}, {"on", true}})
                                 << S::Found;
    QTest::newRow("json array") << "json"
                                << "t.array" << QVariant(QJsonArray{1001, 1002}) << S::Found;
    // A document may be a bare string, number or literal at the top level; an object or array is
    // not required.
    QTest::newRow("json string") << "json"
                                 << "t.string" << QVariant(QJsonValue("quoted")) << S::Found;
    QTest::newRow("json number") << "json"
                                 << "t.int" << QVariant(QJsonValue(42)) << S::Found;
    QTest::newRow("json literal") << "json"
                                  << "t.true" << QVariant(QJsonValue(true)) << S::Found;
    QTest::newRow("json broken") << "json"
                                 << "t.broken" << QVariant(QJsonValue("dflt")) << S::WrongType;
    QTest::newRow("json bare text") << "json"
                                    << "t.text" << QVariant(QJsonValue("dflt")) << S::WrongType;
    // "1,2" is refused as a whole, not cut down to its first number.
    QTest::newRow("json two values") << "json"
                                     << "t.two" << QVariant(QJsonValue("dflt")) << S::WrongType;
    QTest::newRow("json empty value") << "json"
                                      << "t.empty" << QVariant(QJsonValue("dflt")) << S::WrongType;
    QTest::newRow("json absent") << "json"
                                 << "t.none" << QVariant(QJsonValue("dflt")) << S::Absent;
}

void TestKConfigReader::getters()
{
    QFETCH(QString, getter);
    QFETCH(QString, key);
    QFETCH(QVariant, expected);
    QFETCH(KConfigReader::Status, status);
    const KConfigReader reader(kProject);
    // Start from a status no getter answers with this key, so that a getter that leaves
    // it alone is caught.
    KConfigReader::Status got = status == KConfigReader::Status::Found
                                    ? KConfigReader::Status::Absent
                                    : KConfigReader::Status::Found;
    if (getter == QLatin1String("text")) {
        QCOMPARE(reader.text(key, QStringLiteral("dflt"), &got), expected.toString());
        // The second call leaves out the status pointer, which is optional, and must give the same
        // text.
        QCOMPARE(reader.text(key, QStringLiteral("dflt")), expected.toString());
    } else if (getter == QLatin1String("integer")) {
        QCOMPARE(reader.integer(key, -1, &got), expected.toLongLong());
    } else if (getter == QLatin1String("boolean")) {
        // The default is true, so the rows "of yes", "of a number" and "absent" expect true
        // together with a status other than Found.
        QCOMPARE(reader.boolean(key, true, &got), expected.toBool());
    } else {
        const QJsonValue value = reader.json(key, QJsonValue(QStringLiteral("dflt")), &got);
        // Turns whatever the row holds, be it an object, an array or a single value, into a
        // QJsonValue, so one comparison serves all JSON rows.
        QCOMPARE(value, QJsonValue::fromVariant(expected));
    }
    // Compared after the branches, so every getter is held to the status of its row and not only
    // to its value.
    QCOMPARE(got, status);
}

// Only "title" is stored, in "en" and "de". A miss gives an empty text and Absent, not
// NeverSynced, since the project has a stored version.
void TestKConfigReader::translations_data()
{
    QTest::addColumn<QString>("placeholder");
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("fallback");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("found");
    QTest::newRow("own locale") << "title"
                                << "de"
                                << "en"
                                << "Hallo" << true;
    // There is no "fr" text, so the "en" one is returned. The status is still Found: the caller is
    // not told that the fallback was used.
    QTest::newRow("fallback locale") << "title"
                                     << "fr"
                                     << "en"
                                     << "Hello" << true;
    // Same locale as the row above, but an empty fallback means no second lookup, although an "en"
    // text exists.
    QTest::newRow("no fallback given") << "title"
                                       << "fr"
                                       << ""
                                       << "" << false;
    QTest::newRow("neither locale") << "title"
                                    << "fr"
                                    << "it"
                                    << "" << false;
    QTest::newRow("unknown placeholder") << "menu"
                                         << "en"
                                         << "en"
                                         << "" << false;
    QTest::newRow("empty placeholder") << ""
                                       << "en"
                                       << "en"
                                       << "" << false;
}

void TestKConfigReader::translations()
{
    QFETCH(QString, placeholder);
    QFETCH(QString, locale);
    QFETCH(QString, fallback);
    QFETCH(QString, expected);
    QFETCH(bool, found);
    // Static, so the three writes happen on the first row only and later rows reuse the result. An
    // entry is named locale then placeholder, as in "de/title", and "i18n/title" lists the locales
    // that have a text.
    static const bool written =
        put(QStringLiteral("data"), QStringLiteral("en/title"), QStringLiteral("Hello")) &&
        put(QStringLiteral("data"), QStringLiteral("de/title"), QStringLiteral("Hallo")) &&
        put(QStringLiteral("data"), QStringLiteral("i18n/title"), QStringList{"en", "de"});
    QVERIFY(written);
    // Starts at the opposite of what the row expects, so a call that never sets the status fails.
    KConfigReader::Status status =
        found ? KConfigReader::Status::Absent : KConfigReader::Status::Found;
    QCOMPARE(KConfigReader(kProject).translation(placeholder, locale, fallback, &status), expected);
    QCOMPARE(status, found ? KConfigReader::Status::Found : KConfigReader::Status::Absent);
}

// NotTargeted means that the item is stored but not on the list in force; Absent means that there
// is no such item, whatever the list says. So item 30 is NotTargeted, the listed item 99 is
// Absent, and 999, neither stored nor listed, is Absent too.
void TestKConfigReader::targeting_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<qint64>("id");  // read by id when > 0, else by key
    QTest::addColumn<KConfigReader::Status>("status");
    using S = KConfigReader::Status;
    QTest::newRow("on the list, by key") << "t.text" << qint64(0) << S::Found;
    QTest::newRow("on the list, by id") << "" << qint64(1) << S::Found;
    QTest::newRow("keyless on the list") << "" << qint64(20) << S::Found;
    QTest::newRow("off the list, by key") << "t.other" << qint64(0) << S::NotTargeted;
    QTest::newRow("off the list, by id") << "" << qint64(30) << S::NotTargeted;
    QTest::newRow("keyless off the list") << "" << qint64(31) << S::NotTargeted;
    QTest::newRow("on the list, removed item") << "t.stale" << qint64(0) << S::Absent;
    QTest::newRow("no such key") << "t.none" << qint64(0) << S::Absent;
    QTest::newRow("no such id") << "" << qint64(999) << S::Absent;
}

void TestKConfigReader::targeting()
{
    QFETCH(QString, key);
    QFETCH(qint64, id);
    QFETCH(KConfigReader::Status, status);
    const KConfigReader reader(kProject);
    const bool found = status == KConfigReader::Status::Found;
    // Starts from a status that differs from the one the row expects, so one that was never set
    // shows up.
    KConfigReader::Status got =
        found ? KConfigReader::Status::NeverSynced : KConfigReader::Status::Found;
    if (id > 0) {
        QCOMPARE(reader.value(id, &got).has_value(), found);
        QCOMPARE(got, status);
        // The attributes have to follow the same list as the value, or a caller could read half an
        // item.
        QCOMPARE(reader.attrs(id).has_value(), found);
    } else {
        // Whether the item was found is told by the text differing from the default, which works
        // because none of the items read here has the value "dflt".
        QCOMPARE(reader.text(key, QStringLiteral("dflt"), &got) != QLatin1String("dflt"), found);
        QCOMPARE(got, status);
        // The key index of a removed item may still name it: only the item read says.
        if (status != KConfigReader::Status::Absent) {
            QCOMPARE(reader.idOfKey(key).has_value(), found);
        }
        QCOMPARE(reader.valueOfKey(key).has_value(), found);
        QCOMPARE(reader.attrsOfKey(key).has_value(), found);
    }
    // The host's data source answers the same.
    if (id > 0) {
        QCOMPARE(!applib::KOrlix::getInstance()->getData(kProject, id).isNull(), found);
    }
}

// Steps through the choice of a list on one project, and each step builds on the one before: no
// list, then lists of other filter sets, then one for the current filters, and last an empty one.
void TestKConfigReader::withoutListForTheFiltersTheLastStoredApplies()
{
    constexpr qint64 project = 72;
    // Set before any list is stored, so that the lists "older" and "newer" belong to filters other
    // than the current ones.
    khosttest::runtime().setFilters(project, {{QStringLiteral("lang"), QStringLiteral("de")}});
    QVERIFY(putItem(1, QStringLiteral("one"), QStringLiteral("v1"), QStringLiteral("a"), project));
    QVERIFY(putItem(2, QStringLiteral("two"), QStringLiteral("v2"), QStringLiteral("a"), project));
    // Stored items but no list at all: not a sync's store, nothing applies.
    QCOMPARE(visible(project), QString());
    KConfigReader::Status status = KConfigReader::Status::Found;
    QVERIFY(!KConfigReader(project).value(1, &status));
    // The project has a version and the item is complete, so only the missing list can hide it:
    // the answer is neither NeverSynced nor Absent.
    QCOMPARE(status, KConfigReader::Status::NotTargeted);

    // Lists of two other filter sets, the later one in force until the current filters
    // have their own.
    const qint64 base = QDateTime::currentMSecsSinceEpoch() + 7ll * 24 * 3600 * 1000;
    QVERIFY(khosttest::storeIdsList(project, {1, 2}, QStringLiteral("older"), base));
    QCOMPARE(visible(project), QStringLiteral("1,2"));
    // Stored after "older" and with a stamp 1000 higher, so it takes over: item 2, still on the
    // older list, disappears.
    QVERIFY(khosttest::storeIdsList(project, {1}, QStringLiteral("newer"), base + 1000));
    QCOMPARE(visible(project), QStringLiteral("1"));
    // Without a filter digest the list belongs to the current filters. It wins over the other two,
    // so the answer changes from "1" to "2".
    QVERIFY(khosttest::storeIdsList(project, {2}));
    QCOMPARE(visible(project), QStringLiteral("2"));
    // An empty answer for the current filters: nothing applies.
    QVERIFY(khosttest::storeIdsList(project, {}));
    // An empty list is an answer of its own. Treating it as missing would bring back "newer" and
    // make item 1 visible.
    QCOMPARE(visible(project), QString());
}

// Both items stay unchanged in the store throughout. What moves them in and out of sight is the
// filter setting and which list is stored for it.
void TestKConfigReader::filterChangeMovesItems()
{
    constexpr qint64 project = 74;
    const QVariantMap german{{QStringLiteral("lang"), QStringLiteral("de")}};
    const QVariantMap french{{QStringLiteral("lang"), QStringLiteral("fr")}};
    const auto manager = applib::filterManager();
    QVERIFY(putItem(1, QStringLiteral("one"), QStringLiteral("v1"), QStringLiteral("a"), project));
    QVERIFY(putItem(2, QStringLiteral("two"), QStringLiteral("v2"), QStringLiteral("a"), project));
    // A list is bound to the digest of its filters, so it can be stored before those filters are
    // set.
    QVERIFY(khosttest::storeIdsList(project, {1}, manager->filterMd5(german)));
    khosttest::runtime().setFilters(project, german);
    QCOMPARE(visible(project), QStringLiteral("1"));
    // French has no list yet: the German one, stored last, stays in force.
    khosttest::runtime().setFilters(project, french);
    QCOMPARE(visible(project), QStringLiteral("1"));
    QVERIFY(khosttest::storeIdsList(project, {2}, manager->filterMd5(french)));
    // The current filters now have their own list, which ends the use of the German one.
    QCOMPARE(visible(project), QStringLiteral("2"));
    // Back to German: its own list, although the French one was stored later.
    khosttest::runtime().setFilters(project, german);
    QCOMPARE(visible(project), QStringLiteral("1"));
    // The host's data source has to follow the filter change in the same way as the reader.
    QVERIFY(applib::KOrlix::getInstance()->getData(project, 1));
    QVERIFY(!applib::KOrlix::getInstance()->getData(project, 2));
}

void TestKConfigReader::listForms_data()
{
    QTest::addColumn<QVariant>("list");    // the stored ids list value
    QTest::addColumn<QString>("visible");  // which of the items 1, 2, 3, 5 and 10^12 apply
    QTest::newRow("ascending") << QVariant(QByteArray("[1,2,5]")) << "1,2,5";
    // The list need not be sorted. The expected text is ascending all the same, because the test
    // asks for the ids in ascending order.
    QTest::newRow("any order") << QVariant(QByteArray("[5,1,2]")) << "1,2,5";
    QTest::newRow("duplicates") << QVariant(QByteArray("[2,2,1,2]")) << "1,2";
    QTest::newRow("one id") << QVariant(QByteArray("[3]")) << "3";
    QTest::newRow("empty") << QVariant(QByteArray("[]")) << "";
    // 10^12 does not fit in 32 bits, so an id cut to that size would be missed.
    QTest::newRow("sparse") << QVariant(QByteArray("[1,1000000000000]")) << "1,1000000000000";
    // Negative entries are skipped without spoiling the rest of the list.
    QTest::newRow("negative ids") << QVariant(QByteArray("[-5,-1,3]")) << "3";
    // The list may be stored as text as well as bytes.
    QTest::newRow("stored as text") << QVariant(QStringLiteral("[2,3]")) << "2,3";
    QTest::newRow("blanks") << QVariant(QByteArray(" [ 1 ,\n5 ] ")) << "1,5";
    QTest::newRow("strings") << QVariant(QByteArray("[\"2\",\"5\"]")) << "2,5";
    // 1.0 and 5e0 are whole numbers in another notation, so they count as 1 and 5.
    QTest::newRow("whole doubles") << QVariant(QByteArray("[1.0,5e0]")) << "1,5";
    // Only the fraction is dropped. It is neither rounded to 1 or 2 nor a reason to refuse the
    // list, so 3 still applies.
    QTest::newRow("fractions are no ids") << QVariant(QByteArray("[1.5,3]")) << "3";
    // No item has the 16-digit id, so it is missing from the expected text. The row shows that
    // such an entry does not disturb the ids around it.
    QTest::newRow("16 digits") << QVariant(QByteArray("[1000000000000,2,1234567890123456]"))
                               << "2,1000000000000";
    // Not JSON: no list, and no other list of the project to fall back on.
    QTest::newRow("leading zero") << QVariant(QByteArray("[01,5]")) << "";
    // A syntax error voids the whole list: neither 1 nor 5 applies, though both were readable
    // before the error.
    QTest::newRow("trailing comma") << QVariant(QByteArray("[1,5,]")) << "";
    QTest::newRow("no array") << QVariant(QByteArray("{\"ids\":[1]}")) << "";
    QTest::newRow("garbage after") << QVariant(QByteArray("[1,5]x")) << "";
    // The entries are all there and only the closing bracket is missing. A list that was cut off
    // must not pass for a shorter valid one.
    QTest::newRow("cut short") << QVariant(QByteArray("[1,5")) << "";
}

void TestKConfigReader::listForms()
{
    QFETCH(QVariant, list);
    QFETCH(QString, visible);
    constexpr qint64 project = 76;
    const QList<qint64> ids{1, 2, 3, 5, 1000000000000};
    // Every row writes the same five items again with the same values, so the outcome of a row
    // depends on its list alone.
    for (qint64 id : ids) {
        QVERIFY(
            putItem(id, QString(), QStringLiteral("v%1").arg(id), QStringLiteral("a"), project));
    }
    // Only this one list is stored under the current filters.
    const QString filterKey = khosttest::currentFilterKey(project);
    QVERIFY(put(QStringLiteral("ids"), QStringLiteral("ids/") + filterKey, list, project));
    // Static, so the expiry keeps rising from row to row. A reader remembers the list it parsed,
    // and a new expiry is what marks the stored list as changed, since this test leaves the ids
    // version alone. It starts 7 days ahead, so no list runs out during the test.
    static qint64 expiry = QDateTime::currentMSecsSinceEpoch() + 7ll * 24 * 3600 * 1000;
    QVERIFY(put(QStringLiteral("ids"), QStringLiteral("expiration/") + filterKey,
                QString::number(++expiry), project));
    const KConfigReader reader(project);
    QStringList found;
    // Asks for each id in turn and joins the hits, so duplicates and the order within the list
    // have no effect on the result.
    for (qint64 id : ids) {
        if (reader.value(id)) {
            found << QString::number(id);
        }
    }
    QCOMPARE(found.join(QLatin1Char(',')), visible);
}

void TestKConfigReader::idsOfEveryLength_data()
{
    QTest::addColumn<bool>("ascending");
    QTest::newRow("ascending") << true;
    QTest::newRow("descending") << false;
}

void TestKConfigReader::idsOfEveryLength()
{
    // Ids of 1 to 15 digits, every other one on the list: each must be told apart.
    QFETCH(bool, ascending);
    constexpr qint64 project = 79;
    QList<qint64> ids;
    // Each step adds the smallest id of its length, that id plus 7, and the largest: 1, 8, 9, then
    // 10, 17, 99, then 100, 107, 999. The 15 steps give 45 ids, the last being 999999999999999,
    // and the final multiplication still fits in 64 bits.
    for (qint64 power = 1; power <= 100000000000000; power *= 10) {
        ids << power << power + 7 << power * 10 - 1;
    }
    std::sort(ids.begin(), ids.end());
    // std::unique removes only neighbouring duplicates, so the sort has to come first. Ids that
    // occurred twice would also upset the even and odd positions used below.
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    QByteArray list = "[";
    QList<qint64> onList;
    for (int i = 0; i < ids.size(); ++i) {
        QVERIFY(putItem(ids.at(i), QString(), QStringLiteral("v"), QStringLiteral("a"), project));
        // Even positions go on the list, so each listed id has unlisted neighbours: 1 and 9 are on
        // it, 8 and 10 are not. A lookup that lands one place off gives a wrong answer.
        if (i % 2 == 0) {
            onList << ids.at(i);
        }
    }
    if (!ascending) {
        std::reverse(onList.begin(), onList.end());
    }
    for (qint64 id : qAsConst(onList)) {
        // The text starts as "[", of size 1, so the first id gets no comma. The ascending list
        // begins "[1,9,17,100".
        list += (list.size() > 1 ? "," : "") + QByteArray::number(id);
    }
    list += ']';
    const QString filterKey = khosttest::currentFilterKey(project);
    QVERIFY(put(QStringLiteral("ids"), QStringLiteral("ids/") + filterKey, list, project));
    // Counts up once per row for the same reason as in listForms: the second row stores another
    // list under the same filters.
    static qint64 expiry = QDateTime::currentMSecsSinceEpoch() + 7ll * 24 * 3600 * 1000;
    QVERIFY(put(QStringLiteral("ids"), QStringLiteral("expiration/") + filterKey,
                QString::number(++expiry), project));
    const KConfigReader reader(project);
    for (int i = 0; i < ids.size(); ++i) {
        // Fails both for a listed id that is not found and for an unlisted one that is. The
        // message names the id.
        QVERIFY2(reader.value(ids.at(i)).has_value() == (i % 2 == 0),
                 qPrintable(QString::number(ids.at(i))));
    }
}

void TestKConfigReader::anotherProcessesWritesAreSeen()
{
    // A sync in another host process changes the stores under a reader of this one,
    // which remembers the ids list it parsed: the next read must see the new state.
    constexpr qint64 project = 77;
    QVERIFY(putItem(1, QStringLiteral("one"), QStringLiteral("v1"), QStringLiteral("a"), project));
    QVERIFY(putItem(2, QStringLiteral("two"), QStringLiteral("v2"), QStringLiteral("a"), project));
    QVERIFY(khosttest::storeIdsList(project, {1}));
    QCOMPARE(visible(project), QStringLiteral("1"));

    // Runs kcc_put with the store folder, the store name and then pairs of key and value. The
    // lambda can use project without capturing it because it is constexpr.
    const auto write = [](const QString& store, const QStringList& keysAndValues) {
        QProcess writer;
        writer.setProcessChannelMode(QProcess::ForwardedChannels);
        writer.start(QStringLiteral(KCC_PUT),
                     QStringList{khosttest::runtime().storeDir(),
                                 QStringLiteral("kpx_%1_%2").arg(project).arg(store)} +
                         keysAndValues);
        // The writer returns 0 only after its write was committed, so the caller can read right
        // away without waiting or trying again. A writer that does not start, crashes or takes
        // more than a minute gives false.
        return writer.waitForFinished(60000) && writer.exitStatus() == QProcess::NormalExit &&
               writer.exitCode() == 0;
    };
    const QString filterKey = khosttest::currentFilterKey(project);
    const QString later =
        QString::number(QDateTime::currentMSecsSinceEpoch() + 8ll * 24 * 3600 * 1000);
    // A new list with a new expiry.
    QVERIFY(write(QStringLiteral("ids"),
                  {QStringLiteral("ids/") + filterKey, QStringLiteral("bytes:[2]"),
                   QStringLiteral("expiration/") + filterKey, later}));
    QCOMPARE(visible(project), QStringLiteral("2"));
    // A new list with the same expiry but a new ids version.
    QVERIFY(write(QStringLiteral("ids"),
                  {QStringLiteral("ids/") + filterKey, QStringLiteral("bytes:[1,2]"),
                   QStringLiteral("config/ver"), QStringLiteral("9")}));
    // The expiry entry was not touched, so a reader that looked only at the expiry would still
    // answer "2". The version entry has to count as well.
    QCOMPARE(visible(project), QStringLiteral("1,2"));
    // A new value of an item.
    QVERIFY(write(QStringLiteral("data"), {QStringLiteral("2/value"), QStringLiteral("v2 new")}));
    // Read directly and not through visible(), which accepts only the exact text "v2" for this
    // item.
    QCOMPARE(KConfigReader(project).text(QStringLiteral("two")), QStringLiteral("v2 new"));
}

void TestKConfigReader::readsFromManyThreads()
{
    // Readers of several projects on several threads while lists change under them.
    constexpr qint64 project = 78;
    QVERIFY(putItem(1, QStringLiteral("one"), QStringLiteral("v1"), QStringLiteral("a"), project));
    QVERIFY(putItem(2, QStringLiteral("two"), QStringLiteral("v2"), QStringLiteral("a"), project));
    QVERIFY(khosttest::storeIdsList(project, {1, 2}));
    // The threads share these two, so they are atomic. The threads count mistakes instead of using
    // QVERIFY, which would only return from the lambda; the main thread checks the count at the
    // end.
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            // Each thread makes up to 2000 rounds but stops early once the main thread has
            // finished its changes.
            for (int i = 0; i < 2000 && !stop; ++i) {
                // Project 70 never changes; item 1 of this project is on every list.
                if (KConfigReader(kProject).integer(QStringLiteral("t.int")) != 42 ||
                    KConfigReader(project).text(QStringLiteral("one")) != QLatin1String("v1")) {
                    ++wrong;
                }
                // Item 2 comes and goes with the lists, so both its value and the default "-" are
                // right. Any other text would be a mix of two states.
                const QString two =
                    KConfigReader(project).text(QStringLiteral("two"), QStringLiteral("-"));
                if (two != QLatin1String("v2") && two != QLatin1String("-")) {
                    ++wrong;
                }
            }
        });
    }
    for (int i = 0; i < 20; ++i) {
        // Even rounds store {1} and odd rounds {1, 2}, so each of the 20 writes changes whether
        // item 2 applies, while item 1 stays on the list.
        QVERIFY(khosttest::storeIdsList(project, i % 2 ? QList<qint64>{1, 2} : QList<qint64>{1}));
    }
    stop = true;
    // Joined before the count is read, so mistakes from the last rounds are included.
    for (std::thread& reader : readers) {
        reader.join();
    }
    QCOMPARE(wrong.load(), 0);
}

void TestKConfigReader::neverSyncedIsNotAbsent()
{
    // No test writes to project 73, so it has no stored version, although the store itself is
    // open.
    const KConfigReader never(73);
    KConfigReader::Status status = KConfigReader::Status::Found;
    QCOMPARE(never.text(QStringLiteral("t.text"), QStringLiteral("dflt"), &status),
             QStringLiteral("dflt"));
    QCOMPARE(status, KConfigReader::Status::NeverSynced);
    // The caller's default comes back here too, so only the status tells a project that was never
    // synced from one without the item.
    QCOMPARE(never.integer(QStringLiteral("t.int"), 3, &status), 3);
    QCOMPARE(status, KConfigReader::Status::NeverSynced);
    QVERIFY(!never.value(1, &status));
    QCOMPARE(status, KConfigReader::Status::NeverSynced);
    QCOMPARE(never.translation(QStringLiteral("title"), QStringLiteral("en"), QString(), &status),
             QString());
    QCOMPARE(status, KConfigReader::Status::NeverSynced);
    QVERIFY(!never.hasStoredVersion());
    // A synced project answers Absent for what it does not hold.
    const KConfigReader synced(kProject);
    QVERIFY(synced.hasStoredVersion());
    // status still holds NeverSynced from the checks above, so Absent shows that this call set it.
    synced.text(QStringLiteral("t.none"), QString(), &status);
    QCOMPARE(status, KConfigReader::Status::Absent);
    synced.translation(QStringLiteral("nothing"), QStringLiteral("en"), QString(), &status);
    QCOMPARE(status, KConfigReader::Status::Absent);
}

void TestKConfigReader::noStoreIsAbsent()
{
    // From here on no store is open. That differs from an open store without data for the project:
    // the answer is Absent, not NeverSynced.
    khosttest::runtime().close();
    const KConfigReader reader(kProject);
    KConfigReader::Status status = KConfigReader::Status::Found;
    QCOMPARE(reader.value(1), std::nullopt);
    // This project held 42 under the key a moment ago. Getting the default 5 shows that nothing is
    // answered from values read earlier.
    QCOMPARE(reader.integer(QStringLiteral("t.int"), 5, &status), 5);
    QCOMPARE(status, KConfigReader::Status::Absent);
    QCOMPARE(reader.translation(QStringLiteral("title"), QStringLiteral("en")), QString());
}

KPELLIX_HOST_TEST_MAIN(TestKConfigReader)
#include "tst_kconfigreader.moc"
