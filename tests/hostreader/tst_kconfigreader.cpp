// KConfigReader against the real store: items by id and by key, every typed getter on
// present, absent and wrongly typed values, translations with a fallback locale.
#include "khosttestmain.h"
#include "khosttestruntime.h"

#include <khost/configuration/kconfigreader.h>
#include <khost/hostruntime.h>
#include <runlib/kcc.h>

#include <QJsonArray>
#include <QJsonObject>

using khost::KConfigReader;

namespace {

// Project id built into the store names by put() and given to each KConfigReader, so the fixtures
// and the reader must agree on it. The cross-project checks use kProject + 1 and rely on nothing
// here writing to that project's stores.
constexpr qint64 kProject = 70;

// Writes one entry into one of the project's stores: for store "data" the name becomes
// kpx_70_data. The value is a QVariant because the translation index is stored as a string list
// while the other entries are text. The result must be checked by the caller, or a failed write
// would show up later as a puzzling absent value.
bool put(const QString& store, const QString& key, const QVariant& value)
{
    runlib::kcc::WriteOptions options;
    options.store = QStringLiteral("kpx_%1_%2").arg(kProject).arg(store);
    return runlib::kcc::flushWrite(key, value, {}, {}, options);
}

// An item as the library stores it: value, attrs, digest, and its key in the key index.
bool putItem(qint64 id, const QString& key, const QString& value,
             const QString& attrs = QStringLiteral("a"))
{
    // Item 1 with key t.text becomes 1/value, 1/attrs and 1/md5 in the data store, plus t.text ->
    // "1" in the id_key store. The chain of && stops at the first failed write, and an empty key
    // skips the index entry yet still counts as success.
    const QString prefix = QString::number(id);
    return put(QStringLiteral("data"), prefix + QStringLiteral("/value"), value) &&
           put(QStringLiteral("data"), prefix + QStringLiteral("/attrs"), attrs) &&
           put(QStringLiteral("data"), prefix + QStringLiteral("/md5"),
               QStringLiteral("md5-%1").arg(id)) &&
           (key.isEmpty() || put(QStringLiteral("id_key"), key, prefix));
}

}  // namespace

// Status is used as a test data column, and addColumn and QFETCH pass it through Qt's meta-type
// system. The declaration has to stand at global scope, ahead of those uses.
Q_DECLARE_METATYPE(KConfigReader::Status)

class TestKConfigReader : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test calls this before the other slots and runs none of them if it fails, so the tests
    // below can take the items for granted.
    void initTestCase();
    void itemsByIdAndKey();
    void getters_data();
    void getters();
    void translations_data();
    void translations();
    // Has to stay the last slot: Qt Test runs slots in declaration order, and this one closes the
    // runtime, after which the stored items read as absent.
    void noStoreIsAbsent();
};

// The items are shared by the lookup and getter tests, which refer to them by these ids and keys.
// Changing a value here changes the expected result of each row that names its key.
void TestKConfigReader::initTestCase()
{
    QVERIFY(putItem(1, QStringLiteral("t.text"), QStringLiteral("Welcome"),
                    QStringLiteral("{\"type\":\"banner\"}")));
    QVERIFY(putItem(2, QStringLiteral("t.int"), QStringLiteral("42")));
    // The blanks around the number are intended: the integer getter has to accept them and give
    // -7.
    QVERIFY(putItem(3, QStringLiteral("t.negative"), QStringLiteral(" -7 ")));
    QVERIFY(putItem(4, QStringLiteral("t.fraction"), QStringLiteral("4.5")));
    // Twenty digits, above the largest qint64 of 9223372036854775807, so the conversion has to
    // fail instead of wrapping or clamping.
    QVERIFY(putItem(5, QStringLiteral("t.huge"), QStringLiteral("99999999999999999999")));
    QVERIFY(putItem(6, QStringLiteral("t.true"), QStringLiteral("true")));
    QVERIFY(putItem(7, QStringLiteral("t.false"), QStringLiteral("false")));
    QVERIFY(putItem(8, QStringLiteral("t.yes"), QStringLiteral("yes")));
    QVERIFY(putItem(9, QStringLiteral("t.object"), QStringLiteral("{\"limit\":10,\"on\":true}")));
    QVERIFY(putItem(10, QStringLiteral("t.array"), QStringLiteral("[1001,1002]")));
    QVERIFY(putItem(11, QStringLiteral("t.string"), QStringLiteral("\"quoted\"")));
    QVERIFY(putItem(12, QStringLiteral("t.broken"), QStringLiteral("{\"a\":")));
    QVERIFY(putItem(13, QStringLiteral("t.empty"), QString()));
    // Not one JSON value, but wrapping the text in brackets to parse it would give the valid array
    // [1,2]. The item catches a parser that does this without checking the element count.
    QVERIFY(putItem(14, QStringLiteral("t.two"), QStringLiteral("1,2")));
    // A key whose item has no digest (removed): absent, as the item is.
    QVERIFY(put(QStringLiteral("id_key"), QStringLiteral("t.stale"), QStringLiteral("99")));
    // Item 99 gets a value but no 99/md5 entry, so finding the value alone must not make the item
    // exist.
    QVERIFY(put(QStringLiteral("data"), QStringLiteral("99/value"), QStringLiteral("left over")));
    // An item without a key.
    QVERIFY(putItem(20, QString(), QStringLiteral("keyless"), QStringLiteral("b")));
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

    QCOMPARE(reader.value(999), std::nullopt);
    // Ids of zero and below are valid arguments that name no item; the answer is nullopt, as for
    // the unused id 999.
    QCOMPARE(reader.value(0), std::nullopt);
    QCOMPARE(reader.value(-1), std::nullopt);
    QCOMPARE(reader.idOfKey(QStringLiteral("no.such.key")), std::nullopt);
    QCOMPARE(reader.idOfKey(QString()), std::nullopt);
    QCOMPARE(reader.value(99), std::nullopt);
    // The index still maps t.stale to 99, so the lookup by key has to apply the same existence
    // check as value(99) above.
    QCOMPARE(reader.valueOfKey(QStringLiteral("t.stale")), std::nullopt);
    // Another project's stores hold none of this.
    QCOMPARE(KConfigReader(kProject + 1).value(1), std::nullopt);
    QCOMPARE(KConfigReader(kProject + 1).idOfKey(QStringLiteral("t.text")), std::nullopt);
}

// Each row names a getter, a key from initTestCase() and the expected outcome. In rows that are
// not Found, the expected value must equal the default that getters() passes: "dflt" for text and
// json, -1 for integer, true for boolean. Example: t.fraction holds 4.5, so integer answers -1
// with WrongType.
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
    // An empty value is Found for text, so the caller gets the empty string and not the default.
    // The integer and json getters report WrongType for the same item, because it exists but does
    // not parse.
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
    // A fraction is refused, not cut to 4.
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
    // With a default of true, this is the boolean row whose value proves that the stored text was
    // read.
    QTest::newRow("boolean false") << "boolean"
                                   << "t.false" << QVariant(false) << S::Found;
    // The default is true as well, so a getter that took "yes" for true would return the same
    // value; the status alone tells the two apart. The same holds for the number 42 in the next
    // row.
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
    // The stored text includes the quotation marks and the parsed string does not. Together with
    // the number and literal rows, it requires that a bare scalar is accepted at the top level,
    // not just objects and arrays.
    QTest::newRow("json string") << "json"
                                 << "t.string" << QVariant(QJsonValue("quoted")) << S::Found;
    QTest::newRow("json number") << "json"
                                 << "t.int" << QVariant(QJsonValue(42)) << S::Found;
    QTest::newRow("json literal") << "json"
                                  << "t.true" << QVariant(QJsonValue(true)) << S::Found;
    QTest::newRow("json broken") << "json"
                                 << "t.broken" << QVariant(QJsonValue("dflt")) << S::WrongType;
    // Welcome without quotation marks is not JSON, so it is not taken as a string the way t.string
    // is.
    QTest::newRow("json bare text") << "json"
                                    << "t.text" << QVariant(QJsonValue("dflt")) << S::WrongType;
    QTest::newRow("json two values") << "json"
                                     << "t.two" << QVariant(QJsonValue("dflt")) << S::WrongType;
    QTest::newRow("json empty value") << "json"
                                      << "t.empty" << QVariant(QJsonValue("dflt")) << S::WrongType;
    QTest::newRow("json absent") << "json"
                                 << "t.none" << QVariant(QJsonValue("dflt")) << S::Absent;
}

// Runs one row: picks the getter by name, passes the default that getters_data() expects and
// compares value and status. Any name other than text, integer or boolean lands in the json
// branch, so a misspelled name in a row is run as json.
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
        // The status pointer is optional; leaving it out must not change the returned value.
        QCOMPARE(reader.text(key, QStringLiteral("dflt")), expected.toString());
    } else if (getter == QLatin1String("integer")) {
        QCOMPARE(reader.integer(key, -1, &got), expected.toLongLong());
    } else if (getter == QLatin1String("boolean")) {
        QCOMPARE(reader.boolean(key, true, &got), expected.toBool());
    } else {
        const QJsonValue value = reader.json(key, QJsonValue(QStringLiteral("dflt")), &got);
        // The expected column wraps a QJsonObject, QJsonArray or QJsonValue in a QVariant;
        // fromVariant() turns each back into a QJsonValue for the comparison.
        QCOMPARE(value, QJsonValue::fromVariant(expected));
    }
    QCOMPARE(got, status);
}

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
    // Nothing is stored for fr, so the lookup moves on to en/title and gives Hello. Success
    // through the fallback counts as Found, just like a hit in the requested locale.
    QTest::newRow("fallback locale") << "title"
                                     << "fr"
                                     << "en"
                                     << "Hello" << true;
    // An empty fallback means there is no second locale to try: the result is the empty string
    // with Absent, although en/title exists.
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
    // A function-local static is initialised once, so the first row writes the translations and
    // later rows reuse the result. A failed write is not retried; each row then stops at the check
    // below.
    static const bool written =
        put(QStringLiteral("data"), QStringLiteral("en/title"), QStringLiteral("Hello")) &&
        put(QStringLiteral("data"), QStringLiteral("de/title"), QStringLiteral("Hallo")) &&
        put(QStringLiteral("data"), QStringLiteral("i18n/title"), QStringList{"en", "de"});
    QVERIFY(written);
    // Starts from the opposite of the expected status, so a call that never sets it fails the last
    // comparison.
    KConfigReader::Status status =
        found ? KConfigReader::Status::Absent : KConfigReader::Status::Found;
    QCOMPARE(KConfigReader(kProject).translation(placeholder, locale, fallback, &status), expected);
    QCOMPARE(status, found ? KConfigReader::Status::Found : KConfigReader::Status::Absent);
}

void TestKConfigReader::noStoreIsAbsent()
{
    // Closes the runtime shared by the whole test program; the reader is created afterwards and
    // must answer with absent results and defaults. The items from initTestCase() were readable
    // before, so the nullopt for item 1 comes from the closing.
    khosttest::runtime().close();
    const KConfigReader reader(kProject);
    KConfigReader::Status status = KConfigReader::Status::Found;
    QCOMPARE(reader.value(1), std::nullopt);
    // t.int holds 42, so getting the default 5 shows that no stored value was reached. The status
    // starts as Found and has to be changed to Absent by this call.
    QCOMPARE(reader.integer(QStringLiteral("t.int"), 5, &status), 5);
    QCOMPARE(status, KConfigReader::Status::Absent);
    QCOMPARE(reader.translation(QStringLiteral("title"), QStringLiteral("en")), QString());
}

KPELLIX_HOST_TEST_MAIN(TestKConfigReader)
#include "tst_kconfigreader.moc"
