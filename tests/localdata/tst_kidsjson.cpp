// The id lists written straight to JSON are byte for byte what QJsonDocument writes; past
// 2^53, what Qt 5's writes (the double), in the Qt 6 build too.

#include "localdata/kidsjson.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>
#include <limits>

// Checks idsJsonArray and idsCacheJson against two kinds of reference: what QJsonDocument writes
// in the same run while each number is exact as a double, and fixed byte strings beyond that.
// QtTest calls a test once per row of its _data function, and the test fetches the columns by
// name. Each row checks the ids twice, as a bare array and inside the cache object.
class TestKIdsJson : public QObject
{
    Q_OBJECT
private slots:
    void sameBytesAsQJsonDocument_data();
    void sameBytesAsQJsonDocument();
    void beyondExactDoublesAsQt5Writes_data();
    void beyondExactDoublesAsQt5Writes();
};

void TestKIdsJson::sameBytesAsQJsonDocument_data()
{
    QTest::addColumn<QList<qint64>>("ids");
    QTest::addColumn<qint64>("version");
    QTest::addColumn<QString>("filterKey");
    // 2^53 is 9007199254740992. Up to it every integer has a double of its own; 2^53 + 1 is the
    // first that has none.
    const qint64 exact = qint64(1) << 53;
    QTest::newRow("empty") << QList<qint64>() << qint64(1) << QString();
    QTest::newRow("plain") << QList<qint64>{1001, 1002, 2001} << qint64(3)
                           << QStringLiteral("0cc175b9c0f1b6a831c399e269772661");
    QTest::newRow("zero and negative")
        << QList<qint64>{0, -7, 12} << qint64(-3) << QStringLiteral("k");
    // The last row whose numbers survive a double unchanged, on both sides of zero. The key
    // carries a quote, a backslash and a non-ASCII letter, so escaping and UTF-8 output are
    // compared as well.
    QTest::newRow("up to 2^53") << QList<qint64>{exact - 1, exact, -exact} << exact
                                << QStringLiteral("quote\" and \\ and \u00e9");
}

void TestKIdsJson::sameBytesAsQJsonDocument()
{
    QFETCH(QList<qint64>, ids);
    QFETCH(qint64, version);
    QFETCH(QString, filterKey);
    QJsonArray array;
    for (qint64 id : ids) {
        array.append(id);
    }
    QCOMPARE(idsJsonArray(ids), QJsonDocument(array).toJson(QJsonDocument::Compact));
    // QJsonObject keeps its members sorted by name, so the order of the bytes is filterMD5, ids,
    // version, whatever the order of insertion.
    const QJsonObject cache{{QStringLiteral("filterMD5"), filterKey},
                            {QStringLiteral("ids"), array},
                            {QStringLiteral("version"), version}};
    QCOMPARE(idsCacheJson(filterKey, ids, version),
             QJsonDocument(cache).toJson(QJsonDocument::Compact));
}

// Qt 6's QJsonDocument writes a 64-bit integer exactly, Qt 5's through a double; the
// stored lists keep Qt 5's form in both builds, so that hosts of either read one home's
// lists alike.
void TestKIdsJson::beyondExactDoublesAsQt5Writes_data()
{
    QTest::addColumn<QList<qint64>>("ids");
    QTest::addColumn<qint64>("version");
    QTest::addColumn<QByteArray>("expectedIds");
    QTest::addColumn<QByteArray>("expectedCache");
    const qint64 exact = qint64(1) << 53;
    // Ties go to the even neighbour: 2^53 + 1 (...993) lies between ...992 and ...994 and becomes
    // ...992, while the version 2^53 + 3 (...995) becomes ...996.
    QTest::newRow("around 2^53")
        << QList<qint64>{exact - 1, exact, exact + 1, -exact - 1} << exact + 3
        << QByteArray("[9007199254740991,9007199254740992,9007199254740992,-9007199254740992]")
        << QByteArray(
               "{\"filterMD5\":\"k\",\"ids\":[9007199254740991,9007199254740992,"
               "9007199254740992,-9007199254740992],\"version\":9007199254740996}");
    // The maximum, 2^63 - 1, rounds to 2^63, and the minimum is exactly -2^63. The shortest digits
    // that read back as that double are 9223372036854776, filled up with zeros.
    QTest::newRow("64-bit limits")
        << QList<qint64>{std::numeric_limits<qint64>::max(), std::numeric_limits<qint64>::min()}
        << std::numeric_limits<qint64>::max()
        << QByteArray("[9223372036854776000,-9223372036854776000]")
        << QByteArray(
               "{\"filterMD5\":\"k\",\"ids\":[9223372036854776000,-9223372036854776000],"
               "\"version\":9223372036854776000}");
}

void TestKIdsJson::beyondExactDoublesAsQt5Writes()
{
    QFETCH(QList<qint64>, ids);
    QFETCH(qint64, version);
    QFETCH(QByteArray, expectedIds);
    QFETCH(QByteArray, expectedCache);
    const QString filterKey = QStringLiteral("k");
    QCOMPARE(idsJsonArray(ids), expectedIds);
    QCOMPARE(idsCacheJson(filterKey, ids, version), expectedCache);
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    // The expectation is Qt 5's writer's.
    QJsonArray array;
    for (qint64 id : ids) {
        array.append(id);
    }
    // Ties the fixed strings to the library itself. Under Qt 6 this would fail, as 2^53 + 1 would
    // come out as ...993.
    QCOMPARE(QJsonDocument(array).toJson(QJsonDocument::Compact), expectedIds);
    const QJsonObject cache{{QStringLiteral("filterMD5"), filterKey},
                            {QStringLiteral("ids"), array},
                            {QStringLiteral("version"), version}};
    QCOMPARE(QJsonDocument(cache).toJson(QJsonDocument::Compact), expectedCache);
#endif
}

QTEST_APPLESS_MAIN(TestKIdsJson)

#include "tst_kidsjson.moc"
