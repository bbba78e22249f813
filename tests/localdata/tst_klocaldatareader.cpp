// KLocalDataReader and the store names against a real store.
#include "khosttestmain.h"
#include "khosttestruntime.h"
#include "localdata/klocaldatareader.h"
#include "localdata/kstorenames.h"

#include <khost/hostruntime.h>
#include <runlib/kcc.h>

#include <QtTest>

namespace {
// Writes a fixed set of entries for project 42 once, then only reads them through
// KLocalDataReader, so the tests after initTestCase do not depend on one another. Project 43 is
// not in the master switch and gets empty store names; its reads must come back empty even though
// the default store holds keys of the same names. The switch has to be written before the first
// store name is asked for, because its state is kept for the process.
const qint64 kServed = 42;
const qint64 kUnserved = 43;
// 604800000 ms. The expiry stored for F1 is 1000 plus this.
const qint64 kWeek = qint64(7) * 24 * 3600 * 1000;
}  // namespace

class TestKLocalDataReader : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void storeNames_data();
    void storeNames();
    void singleReads();
    void missingEntriesReadEmpty();
    void expiry_data();
    void expiry();
    void batchChecks_data();
    void batchChecks();
    void unservedProjectReadsNothing();

private:
    void put(const QString& store, const QVariantHash& entries);
};

void TestKLocalDataReader::initTestCase()
{
    // Before the first store-name evaluation: the switch state is kept for the process.
    QVERIFY(runlib::kcc::flushWrite(QStringLiteral("zavazezaz/common/vane_switch"),
                                    QStringLiteral("{\"kpellix\":[42,-5]}")));
    // Some entries are incomplete on purpose: 103 has attrs but no md5, 102 has only an md5, and
    // "config/len" is not a number. The tests of batch checks and of single reads rely on that.
    put(dataStoreName(kServed), {{"101/attrs", "a1"},
                                 {"101/value", "v1"},
                                 {"103/attrs", "a3"},
                                 {"101/md5", "d1"},
                                 {"102/md5", "d2"},
                                 {"config/ver", "17"},
                                 {"app/ver", "2.0.0"},
                                 {"config/len", "abc"},
                                 {"config/mcount", "12"},
                                 {"config/mgcount", "3"},
                                 {"i18n/count", "4"},
                                 {"i18n/len", "-9"},
                                 {"i18n/title", QStringList{"de", "en"}},
                                 {"en/title", "Title"}});
    // The version is 18 here and 17 in the data store, so a read from the wrong store gives the
    // wrong number.
    put(idsStoreName(kServed), {{"config/ver", "18"},
                                {"cache", QByteArray("{\"ids\":[1]}")},
                                {"ids/F1", QByteArray("[1,2]")},
                                {"ids/", QByteArray("[3]")},
                                {"expiration/F1", QString::number(1000 + kWeek)}});
    // The same keys in the default store must never be seen through an unserved project.
    QVERIFY(runlib::kcc::flushWrite(QStringLiteral("101/md5"), QStringLiteral("default")));
    QVERIFY(runlib::kcc::flushWrite(QStringLiteral("config/ver"), QStringLiteral("99")));
}

// Writes all entries with one writeOne call and returns only when the result is known, so the
// tests can read them at once.
void TestKLocalDataReader::put(const QString& store, const QVariantHash& entries)
{
    QVERIFY(!store.isEmpty());
    QList<runlib::kcc::WriteOp> ops;
    for (auto it = entries.constBegin(); it != entries.constEnd(); ++it) {
        runlib::kcc::WriteOp op;
        op.key = it.key();
        op.value = it.value();
        ops.append(op);
    }
    runlib::kcc::WriteOptions options;
    options.store = store;
    bool ok = false;
    // The callback holds a reference to the local ok, so put must not return before it has run;
    // the wait for the store writes below sees to that.
    options.callback = [&ok](bool success, const QVariantMap&) { ok = success; };
    QVERIFY(runlib::kcc::service());
    // Two results are checked: the return value of the call here, and the success given to the
    // callback once the write is through.
    QVERIFY(runlib::kcc::service()->writeOne(ops, options));
    khosttest::runtime().waitForStoreWrites();
    QVERIFY(ok);
}

void TestKLocalDataReader::storeNames_data()
{
    QTest::addColumn<qint64>("project");
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<QString>("data");
    QTest::addColumn<QString>("ids");
    QTest::addColumn<QString>("keyIndex");
    QTest::newRow("served 42") << kServed << "kpx_42"
                               << "kpx_42_data"
                               << "kpx_42_ids"
                               << "kpx_42_id_key";
    // A negative entry of the master switch is not a project id: it is skipped.
    QTest::newRow("negative id in the switch") << qint64(-5) << ""
                                               << ""
                                               << ""
                                               << "";
    QTest::newRow("unserved 43") << kUnserved << ""
                                 << ""
                                 << ""
                                 << "";
}

void TestKLocalDataReader::storeNames()
{
    QFETCH(qint64, project);
    QFETCH(QString, prefix);
    QFETCH(QString, data);
    QFETCH(QString, ids);
    QFETCH(QString, keyIndex);
    QCOMPARE(storePrefix(project), prefix);
    QCOMPARE(dataStoreName(project), data);
    QCOMPARE(idsStoreName(project), ids);
    QCOMPARE(keyIndexStoreName(project), keyIndex);
    // The reader must arrive at the same names as the free functions, the empty ones of a project
    // that is not served included.
    const KLocalDataReader reader(project);
    QCOMPARE(reader.dataStoreName(), data);
    QCOMPARE(reader.idsStoreName(), ids);
}

void TestKLocalDataReader::singleReads()
{
    const KLocalDataReader reader(kServed);
    QCOMPARE(reader.attrs("101"), QStringLiteral("a1"));
    QCOMPARE(reader.value("101"), QStringLiteral("v1"));
    QCOMPARE(reader.text("en/title"), QStringLiteral("Title"));
    QCOMPARE(reader.stringList("i18n/title"), (QStringList{"de", "en"}));
    QCOMPARE(reader.configVersion(), qint64(17));
    QCOMPARE(reader.appVersion(), QStringLiteral("2.0.0"));
    QCOMPARE(reader.configLength(), qint64(0));  // the text abc
    QCOMPARE(reader.moduleCount(), qint64(12));
    QCOMPARE(reader.moduleGroupCount(), qint64(3));
    QCOMPARE(reader.i18nCount(), qint64(4));
    // A negative number is passed on as it is stored; only text that is no number reads as 0.
    QCOMPARE(reader.i18nLength(), qint64(-9));
    // 18 comes from the ids store; the data store would have given 17.
    QCOMPARE(reader.idsConfigVersion(), qint64(18));
    QCOMPARE(reader.idsCache(), QByteArray("{\"ids\":[1]}"));
    QVERIFY(reader.hasIds("F1"));
    QVERIFY(reader.hasIds(""));  // no filter manager: the list lives under "ids/"
    QVERIFY(!reader.hasIds("F2"));
}

void TestKLocalDataReader::missingEntriesReadEmpty()
{
    const KLocalDataReader reader(kServed);
    QCOMPARE(reader.attrs("999"), QString());
    QCOMPARE(reader.text("fr/title"), QString());
    // An empty key reads as an empty string as well, without an entry of that name being needed.
    QCOMPARE(reader.text(""), QString());
    QCOMPARE(reader.stringList("i18n/none"), QStringList());
    QCOMPARE(KLocalDataReader(kUnserved).idsCache(), QByteArray());
}

void TestKLocalDataReader::expiry_data()
{
    QTest::addColumn<QString>("filter");
    QTest::addColumn<qint64>("now");
    QTest::addColumn<bool>("expired");
    // The list of F1 was written at T = 1000 and expires at T + 7 days.
    QTest::newRow("T") << "F1" << qint64(1000) << false;
    // The stored time itself still counts as valid: at 604801000 the list is not expired, at
    // 604801001 it is.
    QTest::newRow("T + 7 days exactly") << "F1" << qint64(1000) + kWeek << false;
    QTest::newRow("T + 7 days + 1 ms") << "F1" << qint64(1001) + kWeek << true;
    // A missing expiry acts like a stored 0: at time 0 the list is not yet past it, at time 1 it
    // is.
    QTest::newRow("missing expiry") << "F2" << qint64(0) << false;
    QTest::newRow("missing expiry, later") << "F2" << qint64(1) << true;
}

void TestKLocalDataReader::expiry()
{
    QFETCH(QString, filter);
    QFETCH(qint64, now);
    QFETCH(bool, expired);
    const KLocalDataReader reader(kServed);
    QCOMPARE(reader.isExpiredAt(filter, now), expired);
    // Against the real clock the stored time (1970) is long past; a missing one too.
    QVERIFY(reader.isExpired(filter));
}

void TestKLocalDataReader::batchChecks_data()
{
    QTest::addColumn<QStringList>("ids");
    QTest::addColumn<bool>("allPresent");
    QTest::addColumn<bool>("allAbsent");
    // With no ids there is nothing to contradict either statement, so both hold.
    QTest::newRow("empty list") << QStringList() << true << true;
    QTest::newRow("all present") << QStringList{"101", "102"} << true << false;
    // 101 exists and 999 does not, so both answers are false: one check is not the negation of the
    // other.
    QTest::newRow("one missing") << QStringList{"101", "999"} << false << false;
    QTest::newRow("all missing") << QStringList{"998", "999"} << false << true;
    // Only the md5 entry decides whether an item exists. So 103 counts as absent despite its
    // attrs, while 102, with nothing but an md5, counts as present.
    QTest::newRow("attrs without md5 does not exist") << QStringList{"103"} << false << true;
}

void TestKLocalDataReader::batchChecks()
{
    QFETCH(QStringList, ids);
    QFETCH(bool, allPresent);
    QFETCH(bool, allAbsent);
    const KLocalDataReader reader(kServed);
    QCOMPARE(reader.allPresent(ids), allPresent);
    QCOMPARE(reader.allAbsent(ids), allAbsent);
}

void TestKLocalDataReader::unservedProjectReadsNothing()
{
    const KLocalDataReader reader(kUnserved);
    // The default store holds "config/ver" and "101/md5"; an empty store name must not reach it.
    QCOMPARE(reader.configVersion(), qint64(0));
    QCOMPARE(reader.idsConfigVersion(), qint64(0));
    QVERIFY(!reader.allPresent({"101"}));
    // Without a store the reader confirms neither presence nor absence, so a caller cannot take
    // false from allPresent to mean that the items are missing. The empty list still passes
    // allPresent.
    QVERIFY(!reader.allAbsent({"101"}));
    QVERIFY(reader.allPresent({}));
    // The same call is true for project 42, whose ids store has an entry under "ids/".
    QVERIFY(!reader.hasIds(""));
}

KPELLIX_HOST_TEST_MAIN(TestKLocalDataReader)
#include "tst_klocaldatareader.moc"
