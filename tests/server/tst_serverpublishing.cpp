// What publishing takes and what a published version stays: `validate`, `publish` and the
// admin endpoint refuse source files with members the format does not know, repeated
// members and translations that would overwrite other stored entries, each named by its
// JSON path, line and column; the shipped JSON Schema agrees with `validate`; a version
// that removes every item needs --allow-empty, one that removes most of them is warned
// about. Every version's digest and publish time are recorded: `versions` prints them, a
// file changed after publishing is refused at the next start and never served, and a
// broken file placed by hand is refused at scan and never announced. Announcements are
// kept in the data folder: a stream that resumes after a restart gets what was published
// while the service was down, and in the CDN form a version is announced only after it
// was exported. Streams get the announcements of their own projects only, each once.
#include "servertestsupport.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>

using namespace servertest;

namespace {

// Follows source files from refusal or acceptance through publishing to what clients are served
// and told. Most of the path goes through helpers: a test writes a source into m_files, publishes
// it with publishFile() or the admin endpoint, then reads the outcome from probes, downloads, logs
// and StreamReader streams. The refusal tests and adminPublishAllowEmpty() use the shared server
// started in initTestCase(); the tests of stored versions, restarts and streams each make their
// own data folder and, where needed, their own server. Those can therefore edit stored files and
// stop servers without disturbing the rest.
bool writeFile(const QString& path, const QByteArray& data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

// Gives an empty array for a file that can't be opened, which lets QTRY_VERIFY poll a log before
// the server has created it.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// KPELLIX_SOURCE_DIR must name the source tree. If it is unset, the result is the absolute path
// /tools/server/kpellix-source.schema.json.
QString schemaFile()
{
    return qEnvironmentVariable("KPELLIX_SOURCE_DIR") +
           QStringLiteral("/tools/server/kpellix-source.schema.json");
}

// Debian's python3 with its python3-jsonschema package: 0 valid, 1 invalid, other: no
// validator.
int schemaVerdict(const QByteArray& source, QString* detail = nullptr)
{
    // Checks the schema itself before using it, then collects all errors instead of stopping at
    // the first, so a failing row prints each of them with its path. With -c the schema file is
    // sys.argv[1], and the source comes in on stdin.
    static const char* script =
        "import json, sys\n"
        "try:\n"
        "    import jsonschema\n"
        "except ImportError:\n"
        "    sys.exit(3)\n"
        "schema = json.load(open(sys.argv[1]))\n"
        "jsonschema.Draft202012Validator.check_schema(schema)\n"
        "errors = list(jsonschema.Draft202012Validator(schema).iter_errors(json.load(sys.stdin)))\n"
        "for e in errors:\n"
        "    print(list(e.absolute_path), e.message)\n"
        "sys.exit(1 if errors else 0)\n";
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-c"), QString::fromLatin1(script), schemaFile()});
    // The codes 4, 5 and 6 returned from here on mean that no verdict was reached, like the
    // script's own 3. The caller treats anything above 1 that way.
    if (!python.waitForStarted(10000))
        return 4;
    python.write(source);
    // The script reads stdin to its end before it parses. Without closing the channel it would
    // wait for more until the timeout below.
    python.closeWriteChannel();
    if (!python.waitForFinished(20000))
        return 5;
    if (detail)
        *detail = QString::fromUtf8(python.readAllStandardOutput() + python.readAllStandardError());
    // The exit code means something just after a normal exit, so a crash gets its own number.
    return python.exitStatus() == QProcess::NormalExit ? python.exitCode() : 6;
}

// Ids count up from firstId and values from 0: itemsSource(2) gives items 1001 and 1002 with the
// values "0" and "1". A shorter source is thus the beginning of a longer one, and going from 5
// items to 2 removes exactly 3 and changes none.
QByteArray itemsSource(int count, int firstId = 1001)
{
    QJsonObject modules;
    for (int i = 0; i < count; ++i)
        modules.insert(QString::number(firstId + i),
                       QJsonObject{{QStringLiteral("attrs"), QStringLiteral("a")},
                                   {QStringLiteral("value"), QString::number(i)}});
    return QJsonDocument(QJsonObject{{QStringLiteral("modules"), modules}}).toJson();
}

// Publishes to project 60. The extra options go before the file, which stays the last argument.
ToolRun publishFile(const QString& data, const QString& file, const QStringList& extra = {})
{
    return runTool(QStringList{QStringLiteral("publish"), QStringLiteral("--data"), data,
                               QStringLiteral("--project"), QStringLiteral("60")} +
                   extra + QStringList{file});
}

// Probes as a client at version 0, which is behind any published version, so the answer carries
// the newest one in data.ver. An answer without data gives 0. JSON numbers are doubles, hence the
// conversion.
qint64 probedVersion(int port)
{
    const Reply r = get(port, probePath(60, 0), clientHeaders());
    return static_cast<qint64>(
        r.json().value(QStringLiteral("data")).toObject().value(QStringLiteral("ver")).toDouble());
}

}  // namespace

// The tests from emptyVersionNeedsAllowEmpty() on don't build on each other's published versions.
// They do share m_files, so each one uses file names of its own there.
class TestServerPublishing : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void refusedSources_data();
    void refusedSources();
    void schemaAgreesWithValidate_data();
    void schemaAgreesWithValidate();
    void emptyVersionNeedsAllowEmpty();
    void adminPublishAllowEmpty();
    void versionsPrintDigestAndPublishTime();
    void changedVersionRefusedAtStart();
    void unrecordedVersionPinnedOnFirstSight();
    void brokenFileRefusedAndNeverAnnounced();
    void restartReplaysWhatWasPublished();
    void cdnFormAnnouncesAfterExport();
    void streamsGetTheirProjectsOnly();
    void cleanupTestCase();

private:
    QTemporaryDir m_data;
    // Sources and logs are kept apart from the data folders, because a file inside a project
    // folder can be taken for a version at the next scan.
    QTemporaryDir m_files;
    // Started without --log, so cleanupTestCase() prints its stderr. It is destroyed before the
    // folders, which are declared above it.
    ServerProcess m_server;
};

void TestServerPublishing::initTestCase()
{
    QVERIFY(m_data.isValid() && m_files.isValid());
    QVERIFY(copySample(m_data.path()));
    QVERIFY(m_server.start(m_data.path()));
}

// Lines and columns count from 1, array indexes in the JSON path from 0. Rows that leave out line
// and column check the path alone.
void TestServerPublishing::refusedSources_data()
{
    QTest::addColumn<QByteArray>("source");
    QTest::addColumn<QString>("where");  // "line L, column C: <JSON path>"
    QTest::addColumn<QString>("reason");

    QTest::newRow("unknown top-level member")
        << QByteArray("{\n  \"modulez\": {\"1001\": {\"value\": \"v\"}}\n}\n")
        << "line 2, column 3: $.modulez"
        << "unknown member \"modulez\"";
    QTest::newRow("misspelt item member")
        << QByteArray(
               "{\"modules\": {\n  \"1001\": {\"value\": \"v\",\n           \"kye\": \"k\"}}}")
        << "line 3, column 12: $.modules[\"1001\"].kye"
        << "unknown member \"kye\"";
    // The accented letter takes two bytes in UTF-8 but counts as one column. The member "kye"
    // starts at character 38; counted in bytes it would be 39.
    QTest::newRow("columns count characters")
        << QByteArray("{\"modules\": {\"1001\": {\"value\": \"n\xc3\xa9\", \"kye\": \"k\"}}}")
        << "line 1, column 38: $.modules[\"1001\"].kye"
        << "unknown member \"kye\"";
    QTest::newRow("unknown member of a module group")
        << QByteArray("{\"module_groups\": {\"2001\": {\"valeu\": \"v\"}}}")
        << "line 1, column 29: $.module_groups[\"2001\"].valeu"
        << "unknown member \"valeu\"";
    // The path has to go through not and any to the second condition, index 1. The first condition
    // uses a known operator and must not be the one reported.
    QTest::newRow("unknown operator deep in a rule")
        << QByteArray(
               "{\"modules\": {\"1001\": {\"target\": {\"not\": {\"any\": [\n"
               "  {\"attr\": \"a\", \"eq\": 1},\n  {\"attr\": \"b\", \"equals\": 2}]}}}}}")
        << "line 3, column 17: $.modules[\"1001\"].target.not.any[1].equals"
        << "unknown member \"equals\"";
    // A rule object is either a combination or a condition, so "attr" is unknown next to "all",
    // even though it is a proper member of a condition.
    QTest::newRow("member beside all")
        << QByteArray("{\"modules\": {\"1001\": {\"target\": {\"all\": [], \"attr\": \"x\"}}}}")
        << "line 1, column 45: $.modules[\"1001\"].target.attr"
        << "unknown member \"attr\"";
    // Both operators are known ones, and the position is that of the second, where the condition
    // stops being valid.
    QTest::newRow("two operators in a condition")
        << QByteArray(
               "{\"modules\": {\"1001\": {\"target\": {\"attr\": \"x\", \"eq\": 1, \"ne\": 2}}}}")
        << "line 1, column 56: $.modules[\"1001\"].target.ne"
        << "one operator, not \"eq\" and \"ne\"";
    // The position is that of the second "1001". A parsed QJsonObject holds a single value per
    // name, so a repeat can't be found there any more.
    QTest::newRow("member given twice")
        << QByteArray(
               "{\"modules\": {\"1001\": {\"value\": \"a\"},\n \"1001\": {\"value\": \"b\"}}}")
        << "line 2, column 2: $.modules[\"1001\"]"
        << "given twice";
    // The position is that of the member name at column 23, not of the 5 at column 32.
    QTest::newRow("value of a wrong type")
        << QByteArray("{\"modules\": {\"1001\": {\"value\": 5}}}")
        << "line 1, column 23: $.modules[\"1001\"].value"
        << "must be a string";
    // The two keys are in different items, so neither object is wrong by itself. The later one is
    // reported and the message names the earlier.
    QTest::newRow("key used twice")
        << QByteArray("{\"modules\": {\"1001\": {\"key\": \"k\"}, \"1002\": {\"key\": \"k\"}}}")
        << "line 1, column 45: $.modules[\"1002\"].key"
        << "used twice (also by item 1001)";
    // Translations are stored as locale/placeholder and item fields as id/field. Locale "1001" of
    // placeholder "value" therefore gets the same stored name, "1001/value", as the value of item
    // 1001.
    QTest::newRow("locale named like an item id")
        << QByteArray(
               "{\"modules\": {\"1001\": {\"value\": \"v\"}},\n"
               " \"i18n\": {\"value\": {\"en\": \"x\", \"1001\": \"EVIL\"}}}")
        << "line 2, column 32: $.i18n.value[\"1001\"]"
        << "stored as \"1001/value\", which clashes with the value of item 1001";
    // The source gives no md5 for the group, yet the name 2001/md5 is taken by the stored item, so
    // this translation would overwrite it.
    QTest::newRow("locale named like a module group's id")
        << QByteArray(
               "{\"module_groups\": {\"2001\": {\"value\": \"v\"}},"
               " \"i18n\": {\"md5\": {\"2001\": \"x\"}}}")
        << "$.i18n.md5[\"2001\"]"
        << "clashes with the md5 of item 2001";
    // The clash comes from the placeholder's name whatever its locales are, so the path ends at
    // the placeholder and not at "en".
    QTest::newRow("placeholder count") << QByteArray("{\"i18n\": {\"count\": {\"en\": \"many\"}}}")
                                       << "line 1, column 11: $.i18n.count"
                                       << "clashes with the stored entry \"i18n/count\"";
    QTest::newRow("placeholder len")
        << QByteArray("{\"i18n\": {\"len\": {\"en\": \"x\"}}}") << "$.i18n.len"
        << "\"i18n/len\"";
    // Here the locale matters too: locale "config" of placeholder "mcount" gives "config/mcount".
    // The path therefore goes down to the locale.
    QTest::newRow("locale config over a counter")
        << QByteArray("{\"i18n\": {\"mcount\": {\"config\": \"7\"}}}")
        << "line 1, column 22: $.i18n.mcount.config"
        << "the stored entry \"config/mcount\"";
    QTest::newRow("locale i18n over the locale lists")
        << QByteArray("{\"i18n\": {\"title\": {\"i18n\": \"x\"}}}") << "$.i18n.title.i18n"
        << "the locale lists of the placeholders";
    // The slashes within the names make the two meet: locale "a" with placeholder "b/c" and locale
    // "a/b" with placeholder "c" both give "a/b/c".
    QTest::newRow("two translations with one stored key")
        << QByteArray("{\"i18n\": {\"b/c\": {\"a\": \"x\"}, \"c\": {\"a/b\": \"y\"}}}")
        << "$.i18n.c[\"a/b\"]"
        << "clashes with the translation of placeholder \"b/c\"";
}

// The same refusal from validate, publish and the admin endpoint, and nothing stored.
void TestServerPublishing::refusedSources()
{
    QFETCH(QByteArray, source);
    QFETCH(QString, where);
    QFETCH(QString, reason);
    const QString file = m_files.filePath(QStringLiteral("bad.json"));
    QVERIFY(writeFile(file, source));
    // The listing is taken once, before all three attempts, so the comparison at the end covers
    // each of them.
    const QStringList before = QDir(m_data.filePath(QStringLiteral("60"))).entryList(QDir::Files);

    const ToolRun validate = runTool({QStringLiteral("validate"), file});
    QCOMPARE(validate.exitCode, 1);
    QVERIFY2(validate.err.contains(where) && validate.err.contains(reason),
             qPrintable(validate.err));
    // A refused file must leave stdout empty, so a script that reads it can't mistake part of a
    // message for a result.
    QVERIFY(validate.out.isEmpty());

    const ToolRun publish = publishFile(m_data.path(), file);
    QCOMPARE(publish.exitCode, 1);
    QVERIFY2(publish.err.contains(where) && publish.err.contains(reason), qPrintable(publish.err));

    // The source is sent as the request body this time, so the position has to be worked out from
    // the received bytes and not from a file.
    const Reply admin =
        post(m_server.adminPort(), QStringLiteral("/admin/publish?project=60"), source);
    QCOMPARE(admin.status, 400);
    const QString msg = admin.json().value(QStringLiteral("msg")).toString();
    QVERIFY2(msg.contains(where) && msg.contains(reason), qPrintable(msg));

    // An attempt that stored something would show up here as a new version file.
    QCOMPARE(QDir(m_data.filePath(QStringLiteral("60"))).entryList(QDir::Files), before);
}

// Each row states what validate must say and whether the schema is able to say the same.
void TestServerPublishing::schemaAgreesWithValidate_data()
{
    QTest::addColumn<QByteArray>("source");
    QTest::addColumn<bool>("valid");
    // false: a rule the schema cannot state (across members or sections); the schema
    // takes the file, validate refuses it.
    QTest::addColumn<bool>("schemaStates");

    const QByteArray sample = sampleSource(3);
    // A sample that can't be read would otherwise fail later as an invalid source, which would
    // hide the real cause.
    QVERIFY(!sample.isEmpty());
    QTest::newRow("sample version 3") << sample << true << true;
    // No member is required at the top level.
    QTest::newRow("empty document") << QByteArray("{}") << true << true;
    QTest::newRow("with $schema")
        << QByteArray("{\"$schema\": \"kpellix-source.schema.json\", \"modules\": {}}") << true
        << true;
    // Null is accepted for each of these members, unlike an empty key, which a row below refuses.
    QTest::newRow("null members")
        << QByteArray(
               "{\"modules\": {\"1\": {\"attrs\": null, \"value\": null, \"key\": null, "
               "\"target\": null}}}")
        << true << true;
    // Besides strings, attrs takes an object and value an array. A plain number is refused in the
    // row "number value".
    QTest::newRow("object and array values")
        << QByteArray("{\"modules\": {\"7\": {\"attrs\": {\"t\": 1}, \"value\": [1, 2]}}}") << true
        << true;
    // Nests all, any and not and puts four different operators at the leaves. The empty rule {} at
    // the start is valid as well.
    QTest::newRow("every rule form")
        << QByteArray(
               "{\"modules\": {\"7\": {\"target\": {\"all\": [{}, {\"any\": [{\"not\": "
               "{\"attr\": \"a\", \"exists\": true}}, {\"attr\": \"b\", \"in\": [1]}, "
               "{\"attr\": \"c\", \"gte\": 3}, {\"attr\": \"d\", \"prefix\": \"x\"}]}]}}}}")
        << true << true;
    // From here on the sources are invalid. Up to the row "not an object" the schema can state the
    // rule, so both sides have to refuse them.
    QTest::newRow("unknown top-level member") << QByteArray("{\"modulez\": {}}") << false << true;
    QTest::newRow("unknown item member")
        << QByteArray("{\"modules\": {\"1\": {\"kye\": \"k\"}}}") << false << true;
    QTest::newRow("id not a number") << QByteArray("{\"modules\": {\"abc\": {}}}") << false << true;
    // Written as a number but outside the allowed range: item ids are positive.
    QTest::newRow("id zero") << QByteArray("{\"modules\": {\"0\": {}}}") << false << true;
    QTest::newRow("number value") << QByteArray("{\"modules\": {\"1\": {\"value\": 5}}}") << false
                                  << true;
    QTest::newRow("empty key") << QByteArray("{\"modules\": {\"1\": {\"key\": \"\"}}}") << false
                               << true;
    QTest::newRow("unknown operator")
        << QByteArray("{\"modules\": {\"1\": {\"target\": {\"attr\": \"a\", \"like\": \"x\"}}}}")
        << false << true;
    QTest::newRow("condition without operator")
        << QByteArray("{\"modules\": {\"1\": {\"target\": {\"attr\": \"a\"}}}}") << false << true;
    // The number 1 does not pass for true.
    QTest::newRow("exists not boolean")
        << QByteArray("{\"modules\": {\"1\": {\"target\": {\"attr\": \"a\", \"exists\": 1}}}}")
        << false << true;
    QTest::newRow("in without array")
        << QByteArray("{\"modules\": {\"1\": {\"target\": {\"attr\": \"a\", \"in\": \"x\"}}}}")
        << false << true;
    QTest::newRow("any with extra member")
        << QByteArray("{\"modules\": {\"1\": {\"target\": {\"any\": [], \"x\": 1}}}}") << false
        << true;
    QTest::newRow("empty translation")
        << QByteArray("{\"i18n\": {\"title\": {\"en\": \"\"}}}") << false << true;
    QTest::newRow("placeholder count")
        << QByteArray("{\"i18n\": {\"count\": {\"en\": \"x\"}}}") << false << true;
    QTest::newRow("locale i18n") << QByteArray("{\"i18n\": {\"t\": {\"i18n\": \"x\"}}}") << false
                                 << true;
    QTest::newRow("i18n as an array") << QByteArray("{\"i18n\": []}") << false << true;
    QTest::newRow("not an object") << QByteArray("[]") << false << true;
    // Finding this takes a comparison of two items. The schema looks at each item by itself and
    // accepts both.
    QTest::newRow("key used twice")
        << QByteArray("{\"modules\": {\"1\": {\"key\": \"k\"}, \"2\": {\"key\": \"k\"}}}") << false
        << false;
    // Each section is fine alone; the shared id is the fault, so ids have to be unique across
    // modules and module groups.
    QTest::newRow("module and module group")
        << QByteArray("{\"modules\": {\"1\": {}}, \"module_groups\": {\"1\": {}}}") << false
        << false;
    QTest::newRow("locale named like an item")
        << QByteArray("{\"modules\": {\"1\": {}}, \"i18n\": {\"value\": {\"1\": \"x\"}}}") << false
        << false;
}

// Gives the same bytes to validate, as a file, and to the schema validator, on stdin.
void TestServerPublishing::schemaAgreesWithValidate()
{
    QFETCH(QByteArray, source);
    QFETCH(bool, valid);
    QFETCH(bool, schemaStates);
    const QString file = m_files.filePath(QStringLiteral("schema-row.json"));
    QVERIFY(writeFile(file, source));
    const ToolRun validate = runTool({QStringLiteral("validate"), file});
    // Comes before the schema check, so validate is still tested on a machine where the row is
    // skipped for want of a validator.
    QCOMPARE(validate.exitCode, valid ? 0 : 1);

    QString detail;
    const int verdict = schemaVerdict(source, &detail);
    // Codes above 1 mean that the validator gave no verdict, which is not the same as a
    // disagreement.
    if (verdict > 1)
        QSKIP(
            "no JSON Schema validator (Debian's python3-jsonschema, see scripts/install-deps.sh)");
    // A valid source must give 0 and an invalid one 1, except where the schema can't state the
    // rule: there the source is invalid and the schema still gives 0.
    QVERIFY2(verdict == ((valid || !schemaStates) ? 0 : 1), qPrintable(detail));
}

// Walks one project through 5, 2, 0 and again 5 items. Each step is compared with the version
// before it, so the order of the publishes matters.
void TestServerPublishing::emptyVersionNeedsAllowEmpty()
{
    QTemporaryDir data;
    QVERIFY(data.isValid());
    const QString five = m_files.filePath(QStringLiteral("five.json"));
    const QString two = m_files.filePath(QStringLiteral("two.json"));
    const QString empty = m_files.filePath(QStringLiteral("empty.json"));
    QVERIFY(writeFile(five, itemsSource(5)));
    QVERIFY(writeFile(two, itemsSource(2)));
    // Has a translation but no items. It still counts as empty, since the rule is about items.
    QVERIFY(writeFile(empty, "{\"modules\": {}, \"i18n\": {\"t\": {\"en\": \"x\"}}}"));

    ToolRun run = publishFile(data.path(), five);
    QCOMPARE(run.exitCode, 0);
    // There is no earlier version to compare the first one with, hence no warning.
    QVERIFY(run.err.isEmpty());
    // Three of five removed: published, with a warning.
    run = publishFile(data.path(), two);
    // A warning does not change the exit code, and the version is published all the same.
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.err.contains(QStringLiteral(
                 "warning: the new version removes 3 of the 5 items of version 1 of project 60")),
             qPrintable(run.err));
    QVERIFY(run.out.contains(QStringLiteral("published project 60 version 2")));

    // Removing every item is refused, by validate against the project as well.
    run = publishFile(data.path(), empty);
    QCOMPARE(run.exitCode, 1);
    // The message gives the count and number of the version compared with, which is version 2 with
    // its 2 items and not version 1 with 5.
    QVERIFY2(run.err.contains(QStringLiteral("would remove every item of project 60 (2 in version "
                                             "2); give --allow-empty if that is meant")),
             qPrintable(run.err));
    QVERIFY(!QFile::exists(data.filePath(QStringLiteral("60/3.json"))));
    const QStringList project{QStringLiteral("--data"), data.path(), QStringLiteral("--project"),
                              QStringLiteral("60")};
    // Given a data folder and a project, validate makes the same comparison as publish, so an
    // operator can learn of the refusal beforehand.
    run = runTool(QStringList{QStringLiteral("validate")} + project + QStringList{empty});
    QCOMPARE(run.exitCode, 1);
    QVERIFY(run.err.contains(QStringLiteral("--allow-empty")));
    run = runTool(QStringList{QStringLiteral("validate"), QStringLiteral("--allow-empty")} +
                  project + QStringList{empty});
    QCOMPARE(run.exitCode, 0);
    // Without a project to compare with, an empty file is simply valid.
    QCOMPARE(runTool({QStringLiteral("validate"), empty}).exitCode, 0);

    run = publishFile(data.path(), empty, {QStringLiteral("--allow-empty")});
    QCOMPARE(run.exitCode, 0);
    // The refused attempt used up no number: this version becomes 3.
    QVERIFY(QFile::exists(data.filePath(QStringLiteral("60/3.json"))));
    // From nothing to five: nothing removed, nothing to say.
    run = publishFile(data.path(), five);
    // The comparison is with version 3, which has no items, so nothing can be removed.
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.err.isEmpty(), qPrintable(run.err));
}

// The same rule through the admin endpoint, where warnings come back in the JSON answer instead of
// on stderr. Project 61 is new to the shared server, which leaves project 60 as the other tests
// expect it.
void TestServerPublishing::adminPublishAllowEmpty()
{
    const QByteArray empty("{}");
    // This first publish creates the project with items 3001 to 3004 and is accepted. There is
    // nothing to compare it with, so the list of warnings is empty.
    const Reply refused = post(m_server.adminPort(), QStringLiteral("/admin/publish?project=61"),
                               itemsSource(4, 3001));
    QCOMPARE(refused.status, 200);
    QCOMPARE(refused.json().value(QStringLiteral("warnings")).toArray().size(), 0);
    // An empty document is valid as a source, so the 400 comes from the comparison with version 1
    // and its 4 items.
    Reply r = post(m_server.adminPort(), QStringLiteral("/admin/publish?project=61"), empty);
    QCOMPARE(r.status, 400);
    QVERIFY2(r.json()
                 .value(QStringLiteral("msg"))
                 .toString()
                 .contains(QStringLiteral("would remove every item")),
             r.body.constData());
    // Keeps item 3001 and drops 3002 to 3004, which is 3 of 4. The answer names version 2, as the
    // refused attempt took no number.
    r = post(m_server.adminPort(), QStringLiteral("/admin/publish?project=61"),
             itemsSource(1, 3001));
    QCOMPARE(r.status, 200);
    QCOMPARE(r.json().value(QStringLiteral("ver")).toInt(), 2);
    const QJsonArray warnings = r.json().value(QStringLiteral("warnings")).toArray();
    QCOMPARE(warnings.size(), 1);
    QVERIFY(warnings.first().toString().contains(QStringLiteral("removes 3 of the 4 items")));
    // allow_empty=1 in the query does what --allow-empty does on the command line.
    r = post(m_server.adminPort(), QStringLiteral("/admin/publish?project=61&allow_empty=1"),
             empty);
    QCOMPARE(r.status, 200);
    QCOMPARE(r.json().value(QStringLiteral("ver")).toInt(), 3);
}

// Encloses the publish between two clock readings and checks that the printed time lies between
// them.
void TestServerPublishing::versionsPrintDigestAndPublishTime()
{
    QTemporaryDir data;
    QVERIFY(data.isValid());
    const QString file = m_files.filePath(QStringLiteral("digest.json"));
    QVERIFY(writeFile(file, sampleSource(2)));
    // Times as printed: milliseconds, so compare on that grid.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    QCOMPARE(publishFile(data.path(), file).exitCode, 0);
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    // A later touch of the file does not move the publish time.
    QFile stored(data.filePath(QStringLiteral("60/1.json")));
    // ReadWrite without Truncate keeps the content, which must still match its digest. The file
    // has to be open for setFileTime() to work.
    QVERIFY(stored.open(QIODevice::ReadWrite));
    // Three days back lies far outside the two clock readings, so a publish time taken from the
    // file's date would fail the last check.
    QVERIFY(stored.setFileTime(QDateTime::currentDateTimeUtc().addDays(-3),
                               QFileDevice::FileModificationTime));
    stored.close();

    const ToolRun run = runTool({QStringLiteral("versions"), QStringLiteral("--data"), data.path(),
                                 QStringLiteral("--project"), QStringLiteral("60")});
    QCOMPARE(run.exitCode, 0);
    // Computed from the source as given to publish: the stored file has to be the same bytes, not
    // a reformatted copy.
    const QByteArray digest =
        QCryptographicHash::hash(sampleSource(2), QCryptographicHash::Sha256).toHex();
    // The line has to end right after the time, unlike that of a version found without a record,
    // which goes on with "unknown" and a remark.
    const QRegularExpression line(QStringLiteral("^1 +%1  %2  (\\S+)$")
                                      .arg(sampleSource(2).size())
                                      .arg(QString::fromLatin1(digest)),
                                  QRegularExpression::MultilineOption);
    const auto match = line.match(run.out);
    QVERIFY2(match.hasMatch(), qPrintable(run.out));
    // The captured text must be a full ISO time with milliseconds to be comparable with the clock
    // readings.
    const QDateTime published = QDateTime::fromString(match.captured(1), Qt::ISODateWithMs);
    QVERIFY2(published.isValid(), qPrintable(match.captured(1)));
    QVERIFY(published.toMSecsSinceEpoch() >= before && published.toMSecsSinceEpoch() <= after);
}

// Publishes three versions with their digests recorded, edits the newest and then starts a server
// on the folder.
void TestServerPublishing::changedVersionRefusedAtStart()
{
    QTemporaryDir data;
    QVERIFY(data.isValid());
    for (int v = 1; v <= 3; ++v) {
        const QString file = m_files.filePath(QStringLiteral("v%1.json").arg(v));
        QVERIFY(writeFile(file, sampleSource(v)));
        QCOMPARE(publishFile(data.path(), file).exitCode, 0);
    }
    // Version 3 is edited in place while no server runs: valid, but not what was published.
    const QString three = data.filePath(QStringLiteral("60/3.json"));
    // Relies on the phrase being in sample version 3; without it the file would stay as published
    // and nothing would be refused. The edited file still parses, so the digest is the one thing
    // that can give it away.
    QVERIFY(writeFile(three, sampleSource(3).replace("Welcome back", "Welcome again")));

    const QString log = m_files.filePath(QStringLiteral("changed.log"));
    ServerProcess server;
    QVERIFY(server.start(data.path(), {QStringLiteral("--log"), log}));
    QTRY_VERIFY(readFile(log).contains("refused"));
    const QString text = QString::fromUtf8(readFile(log));
    // The message names the file by its full path, so an operator can find it without knowing how
    // the folder is laid out.
    QVERIFY2(text.contains(QStringLiteral("version 3 of project 60 refused, not served: %1 does "
                                          "not match the digest recorded when it was published")
                               .arg(three)),
             qPrintable(text));
    // With 3 refused, the newest version that clients hear of is 2.
    QCOMPARE(probedVersion(server.port()), qint64(2));
    QCOMPARE(get(server.port(), QStringLiteral("/download/60/full/3")).status, 404);
    // A difference needs the content of both ends, so one that leads to the refused version is not
    // served either.
    QCOMPARE(get(server.port(), QStringLiteral("/download/60/diff/1/3")).status, 404);
    QCOMPARE(get(server.port(), QStringLiteral("/download/60/full/2")).status, 200);
    QVERIFY(server.stop());

    const ToolRun versions =
        runTool({QStringLiteral("versions"), QStringLiteral("--data"), data.path(),
                 QStringLiteral("--project"), QStringLiteral("60")});
    QCOMPARE(versions.exitCode, 0);
    // The refused version stays in the list with its reason, and the command itself succeeds.
    QVERIFY2(versions.out.contains(
                 QRegularExpression(QStringLiteral("^3 .*REFUSED: .*3\\.json does not match"),
                                    QRegularExpression::MultilineOption)),
             qPrintable(versions.out));
    // Its number is not given out again.
    const QString next = m_files.filePath(QStringLiteral("next.json"));
    QVERIFY(writeFile(next, sampleSource(1)));
    // Clients may already hold the published version 3. A different content under the same number
    // would pass them by, so the next version is 4.
    const ToolRun publish = publishFile(data.path(), next);
    QCOMPARE(publish.exitCode, 0);
    QVERIFY2(publish.out.contains(QStringLiteral("version 4")), qPrintable(publish.out));
}

// The first server records the digests of files that have no records, and the second one holds
// them to it.
void TestServerPublishing::unrecordedVersionPinnedOnFirstSight()
{
    QTemporaryDir data;
    QVERIFY(data.isValid());
    QVERIFY(copySample(data.path()));  // a folder from before the records
    // Makes sure that the records read below were written by the server and did not come with the
    // sample.
    QVERIFY(!QFile::exists(data.filePath(QStringLiteral("60/versions.json"))));
    {
        // The inner block ends this server before the records are read and the file is changed, so
        // the change is met by a start and not by a rescan.
        ServerProcess server;
        QVERIFY(server.start(data.path(), {QStringLiteral("--log"), m_files.filePath("pin1.log")}));
        // A version without a record is served nevertheless.
        QCOMPARE(probedVersion(server.port()), qint64(3));
        QVERIFY(server.stop());
    }
    const QJsonObject records =
        QJsonDocument::fromJson(readFile(data.filePath(QStringLiteral("60/versions.json"))))
            .object()
            .value(QStringLiteral("versions"))
            .toObject();
    QCOMPARE(records.size(), 3);
    const QJsonObject two = records.value(QStringLiteral("2")).toObject();
    QCOMPARE(two.value(QStringLiteral("sha256")).toString().toLatin1(),
             QCryptographicHash::hash(sampleSource(2), QCryptographicHash::Sha256).toHex());
    // The record says when the file was found, and makes no claim about when it was published.
    QVERIFY(two.contains(QStringLiteral("adopted")));
    QVERIFY(!two.contains(QStringLiteral("published")));

    // Pinned from then on: a change is refused at the next start.
    QVERIFY(writeFile(data.filePath(QStringLiteral("60/3.json")), sampleSource(1)));
    const QString log = m_files.filePath(QStringLiteral("pin2.log"));
    ServerProcess server;
    QVERIFY(server.start(data.path(), {QStringLiteral("--log"), log}));
    // The rewritten file is a valid source too, so the refusal rests on the digest pinned by the
    // first server.
    QTRY_VERIFY(readFile(log).contains("version 3 of project 60 refused"));
    QCOMPARE(probedVersion(server.port()), qint64(2));
    QVERIFY(server.stop());
}

void TestServerPublishing::brokenFileRefusedAndNeverAnnounced()
{
    QTemporaryDir data;
    QVERIFY(data.isValid());
    QVERIFY(copySample(data.path()));
    const QString log = m_files.filePath(QStringLiteral("broken.log"));
    ServerProcess server;
    // The short rescan interval lets the server find the file placed by hand while the test waits.
    QVERIFY(server.start(data.path(), {QStringLiteral("--log"), log, QStringLiteral("--rescan-ms"),
                                       QStringLiteral("50")}));
    StreamReader reader(server.port(), QStringLiteral("/api/v4/push?pids=60"));
    // The greeting has to arrive before the file is placed, so that whatever follows on the stream
    // comes from the later steps.
    QTRY_COMPARE(reader.versions().size(), 1);  // the greeting: version 3

    // Placed by hand, cut short.
    const QString four = data.filePath(QStringLiteral("60/4.json"));
    // The first 200 bytes end in the middle of the document, which makes it invalid JSON.
    QVERIFY(writeFile(four, sampleSource(3).left(200)));
    QTRY_VERIFY(readFile(log).contains("version 4 of project 60 refused"));
    QVERIFY2(QString::fromUtf8(readFile(log))
                 .contains(four + QStringLiteral(" is not a valid source file: line")),
             readFile(log).constData());
    QCOMPARE(probedVersion(server.port()), qint64(3));
    QCOMPARE(get(server.port(), QStringLiteral("/download/60/full/4")).status, 404);
    // Logged once, not at every rescan.
    QTest::qWait(300);
    // The wait covers about six rescans of 50 ms, and the broken file is still there at each of
    // them.
    QCOMPARE(readFile(log).count("version 4 of project 60 refused"), 1);

    // A good version after it is served and announced; the broken one never was.
    const QString source = m_files.filePath(QStringLiteral("after-broken.json"));
    QVERIFY(writeFile(source, sampleSource(1)));
    const ToolRun publish = publishFile(data.path(), source);
    QCOMPARE(publish.exitCode, 0);
    // The file 4.json keeps its number although it was refused, so publish goes on to 5.
    QVERIFY(publish.out.contains(QStringLiteral("version 5")));
    QTRY_COMPARE(reader.versions().size(), 2);
    // Comparing the whole list shows that the stream went from 3 straight to 5.
    QCOMPARE(reader.versions(), (QList<QPair<qint64, qint64>>{{60, 3}, {60, 5}}));
    QCOMPARE(probedVersion(server.port()), qint64(5));
    QVERIFY(server.stop());
}

// Event ids have to stay valid across a restart, because a client resumes with the last id it saw
// from the earlier server.
void TestServerPublishing::restartReplaysWhatWasPublished()
{
    QTemporaryDir data;
    QVERIFY(data.isValid());
    QVERIFY(copySample(data.path()));
    qint64 seen = 0;
    {
        ServerProcess server;
        QVERIFY(server.start(data.path()));
        StreamReader reader(server.port(), QStringLiteral("/api/v4/push?pids=60"));
        QTRY_COMPARE(reader.versions().size(), 1);
        QCOMPARE(reader.versions().first(), (QPair<qint64, qint64>(60, 3)));
        // The first member of an event is its id. It is kept here to resume with after the
        // restart.
        seen = reader.events().first().first;
        QVERIFY(server.stop());
    }
    // Published while no server runs.
    const QString file = m_files.filePath(QStringLiteral("while-down.json"));
    QVERIFY(writeFile(file, sampleSource(2)));
    // Becomes version 4. No server is running to announce it, so the next one has to find it when
    // it starts.
    QCOMPARE(publishFile(data.path(), file).exitCode, 0);

    ServerProcess server;
    QVERIFY(server.start(data.path()));
    // Resumed after the last event seen: the version published meanwhile, once.
    StreamReader resumed(server.port(), QStringLiteral("/api/v4/push?pids=60"), seen);
    QTRY_COMPARE(resumed.versions().size(), 1);
    QCOMPARE(resumed.versions().first(), (QPair<qint64, qint64>(60, 4)));
    const qint64 latest = resumed.events().first().first;
    // Ids have to go on rising after the restart; one that started over would look already seen to
    // a client that resumes.
    QVERIFY(latest > seen);
    // A fresh stream gets the same announcement (same id); one that saw it gets nothing.
    StreamReader fresh(server.port(), QStringLiteral("/api/v4/push?pids=60"));
    QTRY_COMPARE(fresh.versions().size(), 1);
    QCOMPARE(fresh.events().first().first, latest);
    StreamReader current(server.port(), QStringLiteral("/api/v4/push?pids=60"), latest);
    // There is no event to wait for here, so the test waits for the line that confirms the
    // subscription before it counts zero versions.
    QTRY_VERIFY(current.text().contains(": subscribed 60\n\n"));
    QCOMPARE(current.versions().size(), 0);
    // The announcements are in the data folder, one line each.
    const QByteArray kept = readFile(data.filePath(QStringLiteral("announcements.log")));
    // One line is for version 3 from the first run and one for version 4. Neither the restart nor
    // the extra streams added any.
    QCOMPARE(kept.count('\n'), 2);
    QVERIFY(server.stop());
}

// With --announce-when exported, publishing and announcing are separate steps: clients must not be
// sent to a CDN that does not have the files yet.
void TestServerPublishing::cdnFormAnnouncesAfterExport()
{
    QTemporaryDir data, tree;
    QVERIFY(data.isValid() && tree.isValid());
    QVERIFY(copySample(data.path()));
    ServerProcess server;
    QVERIFY(
        server.start(data.path(), {QStringLiteral("--announce-when"), QStringLiteral("exported"),
                                   QStringLiteral("--rescan-ms"), QStringLiteral("50")}));
    StreamReader reader(server.port(), QStringLiteral("/api/v4/push?pids=60"));
    // The sample was never exported, so no version is expected as a greeting, and the confirmation
    // of the subscription is what can be waited for.
    QTRY_VERIFY(reader.text().contains(": subscribed 60\n\n"));

    // Published, not exported: the server serves it itself but announces nothing.
    const QString file = m_files.filePath(QStringLiteral("cdn.json"));
    QVERIFY(writeFile(file, sampleSource(2)));
    QCOMPARE(publishFile(data.path(), file).exitCode, 0);
    // Shows that the server has taken in version 4, so the silence on the stream is not due to a
    // missed scan.
    QCOMPARE(probedVersion(server.port()), qint64(4));
    QTest::qWait(500);  // ten rescans
    QCOMPARE(reader.versions().size(), 0);

    // One command: exported first, announced after.
    const ToolRun run =
        publishFile(data.path(), file,
                    {QStringLiteral("--export"), tree.path(), QStringLiteral("--base-url"),
                     QStringLiteral("https://cdn.example")});
    QCOMPARE(run.exitCode, 0);
    // SkipEmptyParts drops the empty string after the last line break. Comparing the whole list
    // fixes the order of the steps; the 4 differences lead from versions 1 to 4 to version 5.
    const QStringList lines = run.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines, (QStringList{QStringLiteral("published project 60 version 5"),
                                 QStringLiteral("exported project 60 version 5 (4 differences)"),
                                 QStringLiteral("announced project 60 version 5")}));
    QTRY_COMPARE(reader.versions().size(), 1);
    QCOMPARE(reader.versions().first(), (QPair<qint64, qint64>(60, 5)));
    // The probe answer in the exported tree must name version 5 as well, otherwise clients that
    // were told of it would ask the CDN and learn of an older one.
    const QJsonObject probe =
        QJsonDocument::fromJson(
            readFile(tree.filePath(QStringLiteral("api/v4/project/60/ver/default"))))
            .object();
    QCOMPARE(probe.value(QStringLiteral("data")).toObject().value(QStringLiteral("ver")).toInt(),
             5);

    // The same through export --announce.
    QCOMPARE(publishFile(data.path(), file).exitCode, 0);
    const ToolRun exported =
        runTool({QStringLiteral("export"), QStringLiteral("--data"), data.path(),
                 QStringLiteral("--out"), tree.path(), QStringLiteral("--base-url"),
                 QStringLiteral("https://cdn.example"), QStringLiteral("--announce")});
    QCOMPARE(exported.exitCode, 0);
    // The announcement has to be the last line, after whatever the export itself prints.
    QVERIFY2(exported.out.endsWith(QStringLiteral("announced project 60 version 6\n")),
             qPrintable(exported.out));
    QTRY_COMPARE(reader.versions().size(), 2);
    QCOMPARE(reader.versions().last(), (QPair<qint64, qint64>(60, 6)));
    QVERIFY(server.stop());
}

// Opens three streams for project 60, three for 61 and three for both, and checks after each round
// of publishes what every group has received.
void TestServerPublishing::streamsGetTheirProjectsOnly()
{
    QTemporaryDir data;
    QVERIFY(data.isValid());
    QVERIFY(copySample(data.path()));
    // The second project is placed by hand before the start, so it has version 1 where project 60
    // has 3.
    QVERIFY(QDir(data.path()).mkpath(QStringLiteral("61")));
    QVERIFY(writeFile(data.filePath(QStringLiteral("61/1.json")), sampleSource(1)));
    ServerProcess server;
    // Two event loops: the streams are spread over both, each told by its own loop.
    QVERIFY(server.start(data.path(), {QStringLiteral("--threads"), QStringLiteral("2")}));
    using Versions = QList<QPair<qint64, qint64>>;
    // The readers are held by pointer, so they stay where they are while the vectors grow.
    std::vector<std::unique_ptr<StreamReader>> on60, on61, onBoth;
    for (int i = 0; i < 3; ++i) {
        on60.push_back(
            std::make_unique<StreamReader>(server.port(), QStringLiteral("/api/v4/push?pids=60")));
        on61.push_back(
            std::make_unique<StreamReader>(server.port(), QStringLiteral("/api/v4/push?pids=61")));
        onBoth.push_back(std::make_unique<StreamReader>(server.port(),
                                                        QStringLiteral("/api/v4/push?pids=61,60")));
    }
    // Just the number of greetings is compared for these streams, as the order of the two projects
    // in the greeting is not part of the test.
    for (auto& s : onBoth)
        QTRY_COMPARE(s->versions().size(), 2);
    for (auto& s : on60)
        QTRY_COMPARE(s->versions(), (Versions{{60, 3}}));
    for (auto& s : on61)
        QTRY_COMPARE(s->versions(), (Versions{{61, 1}}));

    // Two publishes close together: a loop may take both in one go.
    QCOMPARE(adminPublish(server.adminPort(), 61, sampleSource(2)), qint64(2));
    // Project 61 goes from 1 to 2 and project 60 from 3 to 4. The order of the two calls matters
    // for the check that follows.
    QCOMPARE(adminPublish(server.adminPort(), 60, sampleSource(2)), qint64(4));
    for (auto& s : onBoth) {
        QTRY_COMPARE(s->versions().size(), 4);
        // mid(2) skips the two greetings. What comes after has to be in the order of publishing,
        // 61 before 60, even if a loop takes both at once.
        QCOMPARE(s->versions().mid(2), (Versions{{61, 2}, {60, 4}}));
    }
    for (auto& s : on60)
        QTRY_COMPARE(s->versions(), (Versions{{60, 3}, {60, 4}}));
    for (auto& s : on61)
        QTRY_COMPARE(s->versions(), (Versions{{61, 1}, {61, 2}}));
    // Nothing more comes: each got every announcement of its projects once.
    QCOMPARE(adminPublish(server.adminPort(), 60, sampleSource(3)), qint64(5));
    // Waiting for the streams that do get version 5 comes first. When the streams on 61 are
    // checked after that, without waiting, an announcement sent to them by mistake has had time to
    // arrive.
    for (auto& s : on60)
        QTRY_COMPARE(s->versions().size(), 3);
    for (auto& s : onBoth)
        QTRY_COMPARE(s->versions().size(), 5);
    for (auto& s : on61)
        QCOMPARE(s->versions(), (Versions{{61, 1}, {61, 2}}));
    QVERIFY(server.stop());
}

void TestServerPublishing::cleanupTestCase()
{
    // Prints the end of the server's stderr if it doesn't stop properly.
    QVERIFY2(m_server.stop(), qPrintable(m_server.stderrText().right(4000)));
}

QTEST_GUILESS_MAIN(TestServerPublishing)
#include "tst_serverpublishing.moc"
