// The id lists written straight to JSON are byte for byte what QJsonDocument writes.

#include "localdata/kidsjson.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>
#include <limits>

class TestKIdsJson : public QObject
{
    Q_OBJECT
private slots:
    void sameBytesAsQJsonDocument_data();
    void sameBytesAsQJsonDocument();
};

void TestKIdsJson::sameBytesAsQJsonDocument_data()
{
    QTest::addColumn<QList<qint64>>("ids");
    QTest::addColumn<qint64>("version");
    QTest::addColumn<QString>("filterKey");
    const qint64 exact = qint64(1) << 53;
    QTest::newRow("empty") << QList<qint64>() << qint64(1) << QString();
    QTest::newRow("plain") << QList<qint64>{1001, 1002, 2001} << qint64(3)
                           << QStringLiteral("0cc175b9c0f1b6a831c399e269772661");
    QTest::newRow("zero and negative")
        << QList<qint64>{0, -7, 12} << qint64(-3) << QStringLiteral("k");
    QTest::newRow("around 2^53") << QList<qint64>{exact - 1, exact, exact + 1, -exact - 1} << exact
                                 << QString();
    QTest::newRow("64-bit limits")
        << QList<qint64>{std::numeric_limits<qint64>::max(), std::numeric_limits<qint64>::min()}
        << std::numeric_limits<qint64>::max() << QStringLiteral("quote\" and \\ and \u00e9");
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
    const QJsonObject cache{{QStringLiteral("filterMD5"), filterKey},
                            {QStringLiteral("ids"), array},
                            {QStringLiteral("version"), version}};
    QCOMPARE(idsCacheJson(filterKey, ids, version),
             QJsonDocument(cache).toJson(QJsonDocument::Compact));
}

QTEST_APPLESS_MAIN(TestKIdsJson)

#include "tst_kidsjson.moc"
