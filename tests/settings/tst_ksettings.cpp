// Settings accessors. Cached accessors are read once per process, so every case of
// them runs in a fresh ksettings_child process on its own host home; the accessors that
// read on every call are tested in this process.
#include "settings/ksettings.h"

#include "khosttestmain.h"
#include "khosttestruntime.h"

#include <khost/hostruntime.h>
#include <runlib/kcc.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <limits>

namespace {

const QString kVaneSwitch = QStringLiteral("zavazezaz/common/vane_switch");
const QString kInterval = QStringLiteral("zavazezaz/plugins/kpellix/request_interval_secs");
const QString kMinInterval = QStringLiteral("zavazezaz/plugins/kpellix/min_request_interval_secs");
const QString kMaxInterval = QStringLiteral("zavazezaz/plugins/kpellix/max_request_interval_secs");
// Gate for the two domain keys below: their values are shown only while this one is true.
const QString kAnalysis = QStringLiteral("zavazezaz/plugins/kpellix/analysis_mode_switch_on");
const QString kCdn = QStringLiteral("zavazezaz/plugins/kpellix/cdndomain");
const QString kServer = QStringLiteral("zavazezaz/plugins/kpellix/serverdomain");
const QString kProbaStore = QStringLiteral("zavazezaz/plugins/kpellix/request_event_kdc_proba");
const QString kProbaFunctional = QStringLiteral("Pellix/RequestEventKdcProba");
// This key and the next sit under "plugin", unlike the interval and domain keys under "plugins".
// The spelling is part of the key, so a changed letter would write a different entry.
const QString kEnvMode = QStringLiteral("zavazezaz/plugin/kpellix/EnvMode");
const QString kI18n = QStringLiteral("zavazezaz/plugin/kpellix/i18nSwitch");
const QString kUsage = QStringLiteral("zavazezaz/plugins/kpellix/usage_event_info");

// Turns an expected value from a table into a QJsonValue. A QJsonDocument has an array or an
// object at its top, so the bare value is wrapped: 1000 is parsed as [1000] and taken out again as
// element 0.
QJsonValue parseValue(const QByteArray& json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson("[" + json + "]", &error);
    if (error.error != QJsonParseError::NoError) {
        // A typo in a table ends the whole run here, so that it cannot pass for a wrong accessor
        // result.
        qFatal("bad expected value in the table: %s", json.constData());
    }
    return document.array().at(0);
}

}  // namespace

// Two kinds of test share the one khosttest runtime. The table tests go through runChild, which
// fills a home, closes it and leaves the reading to the child; the others call the functions here,
// on a home they open if they need the store. A cached accessor does not belong to the second
// kind, since its value would carry over from one test to the next.
class TestKSettings : public QObject
{
    Q_OBJECT

private:
    // Prepares a host home with the given store values and functional configuration and
    // runs the child on it; `values` gets the child's JSON output.
    void runChild(const QVariantMap& store, const QVariantMap& functional,
                  const QStringList& extraArgs, QJsonObject& values)
    {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        QVERIFY(khosttest::runtime().open(home.path()));
        for (auto it = store.cbegin(); it != store.cend(); ++it) {
            QVERIFY(runlib::kcc::flushWrite(it.key(), it.value()));
        }
        for (auto it = functional.cbegin(); it != functional.cend(); ++it) {
            khosttest::runtime().setFunctionalConfig(it.key(), it.value());
        }
        // The child is another process and sees nothing of this one's memory, so the configuration
        // is saved before the runtime closes.
        QVERIFY(khosttest::runtime().saveConfig());
        // Closed before the child starts, so the two processes do not have the home open at the
        // same time.
        khosttest::runtime().close();

        QProcess child;
        const QString program =
            qEnvironmentVariable("KPELLIX_BIN_DIR") + QStringLiteral("/ksettings_child");
        // Without extra arguments the child prints one snapshot; a key and a JSON value make it
        // write that value and print a second snapshot under "after".
        child.start(program, QStringList{home.path()} + extraArgs);
        // Also false when the program could not be started, for example with KPELLIX_BIN_DIR
        // unset; the path in the message shows that.
        QVERIFY2(child.waitForFinished(30000), qPrintable(program));
        // Comes before the exit code, which means nothing after a crash.
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QVERIFY2(child.exitCode() == 0, child.readAllStandardError().constData());
        QJsonParseError error;
        values = QJsonDocument::fromJson(child.readAllStandardOutput(), &error).object();
        QCOMPARE(error.error, QJsonParseError::NoError);
    }

private slots:
    void cleanup()
    {
        // Each in-process test opens its own home; leave none open for the next.
        khosttest::runtime().close();
    }

    // `store` and `functional` prepare the home, `field` names an entry of the child's JSON and
    // `expected` is that entry as JSON text, so text values carry their own quotes.
    void cachedAccessor_data()
    {
        QTest::addColumn<QVariantMap>("store");
        QTest::addColumn<QVariantMap>("functional");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QByteArray>("expected");

        const QVariantMap none;
        QTest::newRow("interval absent")
            << none << none << "requestIntervalMs" << QByteArray("3600000");
        // Zero and negative seconds count as not set and give the default of 3600 s.
        QTest::newRow("interval 0")
            << QVariantMap{{kInterval, 0}} << none << "requestIntervalMs" << QByteArray("3600000");
        QTest::newRow("interval -5")
            << QVariantMap{{kInterval, -5}} << none << "requestIntervalMs" << QByteArray("3600000");
        QTest::newRow("interval 1")
            << QVariantMap{{kInterval, 1}} << none << "requestIntervalMs" << QByteArray("1000");
        // Stored text is converted when it is a number: "120" gives 120 * 1000. The text in the
        // next row is none and falls back to the default.
        QTest::newRow("interval as text") << QVariantMap{{kInterval, QStringLiteral("120")}} << none
                                          << "requestIntervalMs" << QByteArray("120000");
        QTest::newRow("interval not a number")
            << QVariantMap{{kInterval, QStringLiteral("soon")}} << none << "requestIntervalMs"
            << QByteArray("3600000");
        QTest::newRow("interval as double")
            << QVariantMap{{kInterval, 90.0}} << none << "requestIntervalMs" << QByteArray("90000");
        // The largest whole number of seconds whose product fits an int: 2147483 * 1000 =
        // 2147483000, below 2147483647.
        QTest::newRow("interval 2147483 s fits") << QVariantMap{{kInterval, 2147483}} << none
                                                 << "requestIntervalMs" << QByteArray("2147483000");
        // One second more gives 2147484000, which is 353 over the int limit, so the result stops
        // at the limit.
        QTest::newRow("interval product saturates")
            << QVariantMap{{kInterval, 2147484}} << none << "requestIntervalMs"
            << QByteArray("2147483647");
        QTest::newRow("interval int max saturates")
            << QVariantMap{{kInterval, std::numeric_limits<int>::max()}} << none
            << "requestIntervalMs" << QByteArray("2147483647");
        // Cut to 32 bits this number would be 60 and give 60000 ms. The expected limit shows that
        // the range is checked on the full value.
        QTest::newRow("interval 64-bit saturates, no wrap")
            << QVariantMap{{kInterval, qint64(4294967296LL + 60)}} << none << "requestIntervalMs"
            << QByteArray("2147483647");
        // Converting 1e300 to an integer type is undefined in C++, so the range has to be tested
        // on the double.
        QTest::newRow("interval huge double saturates")
            << QVariantMap{{kInterval, 1e300}} << none << "requestIntervalMs"
            << QByteArray("2147483647");
        // The sign decides: a value far below the range takes the default like -5, not a lower
        // limit.
        QTest::newRow("interval -huge gives default")
            << QVariantMap{{kInterval, -1e300}} << none << "requestIntervalMs"
            << QByteArray("3600000");
        QTest::newRow("min absent")
            << none << none << "minRequestIntervalMs" << QByteArray("1800000");
        QTest::newRow("min 0") << QVariantMap{{kMinInterval, 0}} << none << "minRequestIntervalMs"
                               << QByteArray("1800000");
        QTest::newRow("min 600") << QVariantMap{{kMinInterval, 600}} << none
                                 << "minRequestIntervalMs" << QByteArray("600000");
        QTest::newRow("max absent")
            << none << none << "maxRequestIntervalMs" << QByteArray("3600000");
        QTest::newRow("max 7200") << QVariantMap{{kMaxInterval, 7200}} << none
                                  << "maxRequestIntervalMs" << QByteArray("7200000");

        QTest::newRow("analysis mode absent")
            << none << none << "analysisModeOn" << QByteArray("false");
        // The analysis switch is absent here and false in the next row; either way a stored
        // address reads as empty text.
        QTest::newRow("analysis off hides cdn")
            << QVariantMap{{kCdn, QStringLiteral("http://127.0.0.1:9/cdn")}} << none << "cdnDomain"
            << QByteArray("\"\"");
        QTest::newRow("analysis off hides server")
            << QVariantMap{{kAnalysis, false}, {kServer, QStringLiteral("http://127.0.0.1:9/svc")}}
            << none << "serverDomain" << QByteArray("\"\"");
        QTest::newRow("analysis on shows cdn")
            << QVariantMap{{kAnalysis, true}, {kCdn, QStringLiteral("http://127.0.0.1:9/cdn")}}
            << none << "cdnDomain" << QByteArray("\"http://127.0.0.1:9/cdn\"");
        QTest::newRow("analysis on shows server")
            << QVariantMap{{kAnalysis, true}, {kServer, QStringLiteral("http://127.0.0.1:9/svc")}}
            << none << "serverDomain" << QByteArray("\"http://127.0.0.1:9/svc\"");

        // The functional value wins because it is there, not because it is non-zero: 0 is a real
        // setting and must not fall through to the 7 in the store.
        QTest::newRow("proba from functional 0, store ignored")
            << QVariantMap{{kProbaStore, 7}} << QVariantMap{{kProbaFunctional, 0}}
            << "requestEventKdcProba" << QByteArray("0");
        QTest::newRow("proba from functional 5") << none << QVariantMap{{kProbaFunctional, 5}}
                                                 << "requestEventKdcProba" << QByteArray("5");
        QTest::newRow("proba from store fallback")
            << QVariantMap{{kProbaStore, 3}} << none << "requestEventKdcProba" << QByteArray("3");
        // -1 stands for no value in either place, which keeps it apart from a configured 0.
        QTest::newRow("proba from neither")
            << none << none << "requestEventKdcProba" << QByteArray("-1");

        QTest::newRow("env mode default") << none << none << "envMode" << QByteArray("\"prod\"");
        QTest::newRow("env mode stored") << QVariantMap{{kEnvMode, QStringLiteral("test")}} << none
                                         << "envMode" << QByteArray("\"test\"");
        QTest::newRow("i18n default on") << none << none << "i18nEnabled" << QByteArray("true");
        // The unsigned and the boolean form of the switch have to read alike: 0u and false both
        // turn it off.
        QTest::newRow("i18n stored as unsigned 1")
            << QVariantMap{{kI18n, 1u}} << none << "i18nEnabled" << QByteArray("true");
        QTest::newRow("i18n stored as unsigned 0")
            << QVariantMap{{kI18n, 0u}} << none << "i18nEnabled" << QByteArray("false");
        QTest::newRow("i18n stored false")
            << QVariantMap{{kI18n, false}} << none << "i18nEnabled" << QByteArray("false");
        QTest::newRow("with_i18n 1 when on") << none << none << "withI18n" << QByteArray("1");
        QTest::newRow("with_i18n 0 when off")
            << QVariantMap{{kI18n, 0u}} << none << "withI18n" << QByteArray("0");
        // JSON knows only one kind of number, so the child reports the type name of the QVariant;
        // an int 0 would pass the row above but fail here.
        QTest::newRow("with_i18n is an unsigned number")
            << QVariantMap{{kI18n, 0u}} << none << "withI18nType" << QByteArray("\"uint\"");
    }

    void cachedAccessor()
    {
        QFETCH(QVariantMap, store);
        QFETCH(QVariantMap, functional);
        QFETCH(QString, field);
        QFETCH(QByteArray, expected);
        QJsonObject values;
        runChild(store, functional, QStringList(), values);
        // QVERIFY and QCOMPARE in runChild return only from runChild. Without this check the test
        // would go on with empty or partial `values` and report a second, misleading failure.
        if (QTest::currentTestFailed()) {
            return;
        }
        QVERIFY2(values.contains(field), qPrintable(field));
        // QJsonValue compares the type too, so true does not equal 1.
        QCOMPARE(values.value(field), parseValue(expected));
    }

    // The rows follow two rules. Ids 60 and 128 must both appear somewhere in the two lists, else
    // both lists revert to the default, kpellix empty and korlix 60 and 128; a missing korlix
    // already counts as 60 and 128. The switch is on when the stored object is empty or the
    // resulting kpellix list has an id.
    void masterSwitch_data()
    {
        QTest::addColumn<QVariant>("switchValue");
        QTest::addColumn<QByteArray>("projects");
        QTest::addColumn<bool>("switchOn");

        QTest::newRow("absent") << QVariant() << QByteArray(R"({"kpellix":[],"korlix":[60,128]})")
                                << true;
        QTest::newRow("empty text")
            << QVariant(QString()) << QByteArray(R"({"kpellix":[],"korlix":[60,128]})") << true;
        QTest::newRow("unparsable") << QVariant(QStringLiteral("{\"kpellix\":"))
                                    << QByteArray(R"({"kpellix":[],"korlix":[60,128]})") << true;
        QTest::newRow("array, not object")
            << QVariant(QStringLiteral("[5]")) << QByteArray(R"({"kpellix":[],"korlix":[60,128]})")
            << true;
        QTest::newRow("kpellix 5, no korlix")
            << QVariant(QStringLiteral(R"({"kpellix":[5]})"))
            << QByteArray(R"({"kpellix":[5],"korlix":[60,128]})") << true;
        QTest::newRow("kpellix 60, korlix 128")
            << QVariant(QStringLiteral(R"({"kpellix":[60],"korlix":[128]})"))
            << QByteArray(R"({"kpellix":[60],"korlix":[128]})") << true;
        QTest::newRow("reserved ids in kpellix only")
            << QVariant(QStringLiteral(R"({"kpellix":[128,7,60],"korlix":[]})"))
            << QByteArray(R"({"kpellix":[128,7,60],"korlix":[]})") << true;
        QTest::newRow("korlix 1 only: fallback")
            << QVariant(QStringLiteral(R"({"korlix":[1]})"))
            << QByteArray(R"({"kpellix":[],"korlix":[60,128]})") << false;
        // 60 is there but 128 is not, so the 5 is lost with the rest and the switch is off.
        QTest::newRow("128 missing: fallback")
            << QVariant(QStringLiteral(R"({"kpellix":[5,60],"korlix":[1]})"))
            << QByteArray(R"({"kpellix":[],"korlix":[60,128]})") << false;
        // The text gives no ids, and the lists equal those of an empty store. The switch is still
        // off, because the stored object is not empty.
        QTest::newRow("kpellix not an array")
            << QVariant(QStringLiteral(R"({"kpellix":"5"})"))
            << QByteArray(R"({"kpellix":[],"korlix":[60,128]})") << false;
        // An object counts as a korlix without ids, not as a missing one: 60 and 128 are then
        // nowhere, and 9 is dropped too.
        QTest::newRow("korlix not an array: fallback")
            << QVariant(QStringLiteral(R"({"kpellix":[9],"korlix":{"a":60}})"))
            << QByteArray(R"({"kpellix":[],"korlix":[60,128]})") << false;
        QTest::newRow("fraction truncated, out of range skipped")
            << QVariant(QStringLiteral(R"({"kpellix":[5.9,"x",1e12]})"))
            << QByteArray(R"({"kpellix":[5],"korlix":[60,128]})") << true;
        // 0.5 becomes 0 when truncated and is skipped like 0. 2147483648 is one over the int
        // limit, 2147483647 just fits. The text "7" is not converted, unlike the text of an
        // interval.
        QTest::newRow("not positive 32-bit ids skipped")
            << QVariant(QStringLiteral(
                   R"({"kpellix":[-1,0,0.5,"7",{"id":8},[9],null,true,1e300,-1e300,2147483648,2147483647,1,61]})"))
            << QByteArray(R"({"kpellix":[2147483647,1,61],"korlix":[60,128]})") << true;
        QTest::newRow("only entries that are not ids")
            << QVariant(QStringLiteral(R"({"kpellix":[-1,"x",1e300]})"))
            << QByteArray(R"({"kpellix":[],"korlix":[60,128]})") << false;
        QTest::newRow("empty object") << QVariant(QStringLiteral("{}"))
                                      << QByteArray(R"({"kpellix":[],"korlix":[60,128]})") << true;
    }

    void masterSwitch()
    {
        QFETCH(QVariant, switchValue);
        QFETCH(QByteArray, projects);
        QFETCH(bool, switchOn);
        QVariantMap store;
        // An invalid QVariant leaves the key out of the store, which is a different case from
        // storing an empty text.
        if (switchValue.isValid()) {
            store.insert(kVaneSwitch, switchValue);
        }
        QJsonObject values;
        runChild(store, QVariantMap(), QStringList(), values);
        if (QTest::currentTestFailed()) {
            return;
        }
        const QJsonValue expected = parseValue(projects);
        QCOMPARE(values.value(QStringLiteral("projects")), expected);
        // The id accessor has to agree with the kpellix part of the full map.
        QCOMPARE(values.value(QStringLiteral("pellixProjectIds")),
                 expected.toObject().value(QStringLiteral("kpellix")));
        QCOMPARE(values.value(QStringLiteral("pellixSwitchOn")).toBool(), switchOn);
    }

    // A cached value stays as first read while the store changes; the emptiness test of
    // the master switch reads the store again on every call.
    void valuesAfterStoreChange_data()
    {
        QTest::addColumn<QVariantMap>("store");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QByteArray>("newValue");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("after");

        // Read again, the 7 would give 7000.
        QTest::newRow("interval kept")
            << QVariantMap{{kInterval, 1}} << kInterval << QByteArray("7") << "requestIntervalMs"
            << QByteArray("1000") << QByteArray("1000");
        QTest::newRow("env mode kept")
            << QVariantMap{} << kEnvMode << QByteArray("\"gray\"") << "envMode"
            << QByteArray("\"prod\"") << QByteArray("\"prod\"");
        // Unescaped twice, by C++ and as JSON, the new value is the text {"kpellix":[6]}; the
        // switch is stored as text, not as an object.
        QTest::newRow("project list kept")
            << QVariantMap{{kVaneSwitch, QStringLiteral(R"({"kpellix":[5]})")}} << kVaneSwitch
            << QByteArray("\"{\\\"kpellix\\\":[6]}\"") << "pellixProjectIds" << QByteArray("[5]")
            << QByteArray("[5]");
        // The id list stays cached as empty, so the switch was on only because the store had no
        // entry. The new object is not empty, and the switch goes off.
        QTest::newRow("switch emptiness read again")
            << QVariantMap{} << kVaneSwitch << QByteArray("\"{\\\"korlix\\\":[1]}\"")
            << "pellixSwitchOn" << QByteArray("true") << QByteArray("false");
        QTest::newRow("domain override read again")
            << QVariantMap{{kAnalysis, true}, {kCdn, QStringLiteral("http://127.0.0.1:1")}} << kCdn
            << QByteArray("\"http://127.0.0.1:2\"") << "cdnDomain"
            << QByteArray("\"http://127.0.0.1:1\"") << QByteArray("\"http://127.0.0.1:2\"");
    }

    void valuesAfterStoreChange()
    {
        QFETCH(QVariantMap, store);
        QFETCH(QString, key);
        QFETCH(QByteArray, newValue);
        QFETCH(QString, field);
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, after);
        QJsonObject values;
        runChild(store, QVariantMap(), {key, QString::fromUtf8(newValue)}, values);
        if (QTest::currentTestFailed()) {
            return;
        }
        // The write itself went through: the store holds the new value.
        QCOMPARE(values.value(QStringLiteral("stored")), parseValue(newValue));
        QCOMPARE(values.value(field), parseValue(before));
        QCOMPARE(values.value(QStringLiteral("after")).toObject().value(field), parseValue(after));
    }

    void settingValueOfEmptyKeyIsInvalid()
    {
        QTemporaryDir home;
        QVERIFY(khosttest::runtime().open(home.path()));
        QVERIFY(!settingValue(QString()).isValid());
        // Reading back a stored key shows that the store is open, so the invalid results around it
        // come from the keys.
        QVERIFY(runlib::kcc::flushWrite(kCdn, QStringLiteral("x")));
        QCOMPARE(settingValue(kCdn), QVariant(QStringLiteral("x")));
        QVERIFY(!settingValue(QStringLiteral("zavazezaz/plugins/kpellix/not_there")).isValid());
    }

    void readVaneSwitchEveryCall()
    {
        QTemporaryDir home;
        QVERIFY(khosttest::runtime().open(home.path()));
        QVERIFY(readVaneSwitch().isEmpty());
        QVERIFY(runlib::kcc::flushWrite(kVaneSwitch, QStringLiteral(R"({"kpellix":[3]})")));
        QCOMPARE(readVaneSwitch().value(QStringLiteral("kpellix")).toArray(), QJsonArray{3});
        // Valid JSON of the wrong kind replaces the object: the result has to be empty, not the
        // object read before.
        QVERIFY(runlib::kcc::flushWrite(kVaneSwitch, QStringLiteral("[3]")));
        QVERIFY(readVaneSwitch().isEmpty());
    }

    void usageMarkerRoundTrip()
    {
        QTemporaryDir home;
        QVERIFY(khosttest::runtime().open(home.path()));

        const UsageEventInfo missing = readUsageEventInfo();
        // Day 0 is a valid QDate, so isValid does not reveal a missing marker; the day number
        // does.
        QCOMPARE(missing.date.toJulianDay(), qint64(0));
        QVERIFY(missing.sdkVersion.isEmpty());

        UsageEventInfo info;
        info.sdkVersion = sdkVersion();
        info.date = QDate(2026, 12, 22);
        writeUsageEventInfo(info);
        // The write may still be pending when writeUsageEventInfo returns, so the read below has
        // to wait for it.
        khosttest::runtime().waitForStoreWrites();

        const UsageEventInfo back = readUsageEventInfo();
        QCOMPARE(back.sdkVersion, QStringLiteral("2.0.0"));
        QCOMPARE(back.date, QDate(2026, 12, 22));

        // Stored as the compact JSON text, the date as its Julian day number.
        const QVariant stored = settingValue(kUsage);
        const QByteArray bytes = stored.toByteArray();
        QVERIFY(!bytes.contains(' ') && !bytes.contains('\n'));
        const QJsonObject object = QJsonDocument::fromJson(bytes).object();
        QVERIFY(object.value(QStringLiteral("date")).isDouble());
        // For this date the number is 2461397, which a JSON double holds exactly.
        QCOMPARE(object.value(QStringLiteral("date")).toDouble(),
                 double(QDate(2026, 12, 22).toJulianDay()));
        QCOMPARE(object.value(QStringLiteral("sdk_version")).toString(), QStringLiteral("2.0.0"));

        // A marker that is not JSON reads as missing.
        QVERIFY(runlib::kcc::flushWrite(kUsage, QByteArray("garbage")));
        QCOMPARE(readUsageEventInfo().date.toJulianDay(), qint64(0));
        QVERIFY(readUsageEventInfo().sdkVersion.isEmpty());
    }

    // The marker test expects the same text, so a new version number changes both.
    void libraryVersion() { QCOMPARE(sdkVersion(), QStringLiteral("2.0.0")); }
};

KPELLIX_HOST_TEST_MAIN(TestKSettings)

#include "tst_ksettings.moc"
