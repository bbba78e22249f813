// The stored text of the notify record.
#include "ipc/knotifydata.h"
#include "kqtcompat.h"

#include <QtTest>

// Checks that the notify record survives the trip to JSON text and back, and that unusable text
// yields default fields instead of an error. One data-driven slot parses each row and compares the
// result field by field; the others pin the exact written text and the lookup of the type by its
// name.
class TestKNotifyData : public QObject
{
    Q_OBJECT

private slots:
    void fromText_data();
    void fromText();
    void roundTrip();
    void metaTypeName();
};

void TestKNotifyData::fromText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<KNotifyData>("expected");
    QTest::newRow("complete")
        << R"({"nextRequestTime":1766400000123,"configDataVersion":42,"idsUpdateTime":5})"
        << KNotifyData{1766400000123, 42, 5};
    QTest::newRow("member missing")
        << R"({"nextRequestTime":9,"idsUpdateTime":5})" << KNotifyData{9, 0, 5};
    QTest::newRow("empty text") << "" << KNotifyData{};
    QTest::newRow("not JSON") << "notify=1" << KNotifyData{};
    QTest::newRow("array") << "[1,2,3]" << KNotifyData{};
    // Truncation goes toward zero: 3.9 gives 3 and, in the next row, -3.9 gives -3, where rounding
    // down would give -4.
    QTest::newRow("fraction truncated") << R"({"configDataVersion":3.9})" << KNotifyData{0, 3, 0};
    QTest::newRow("negative fraction") << R"({"configDataVersion":-3.9})" << KNotifyData{0, -3, 0};
    // A number inside quotes is not converted, so the field keeps 0 rather than becoming 7.
    QTest::newRow("text member") << R"({"configDataVersion":"7"})" << KNotifyData{};
    // Both values lie far outside the qint64 range, where a plain cast from double is undefined in
    // C++; the parser has to clamp each to its nearer limit.
    QTest::newRow("too large saturates")
        << R"({"nextRequestTime":1e300,"idsUpdateTime":-1e300})"
        << KNotifyData{std::numeric_limits<qint64>::max(), 0, std::numeric_limits<qint64>::min()};
}

void TestKNotifyData::fromText()
{
    QFETCH(QString, text);
    QFETCH(KNotifyData, expected);
    const KNotifyData data = KNotifyData::fromText(text);
    QCOMPARE(data.nextRequestTime, expected.nextRequestTime);
    QCOMPARE(data.configDataVersion, expected.configDataVersion);
    QCOMPARE(data.idsUpdateTime, expected.idsUpdateTime);
}

void TestKNotifyData::roundTrip()
{
    const KNotifyData data{1766400000123, 123456, 1766400009999};
    // The members are expected in alphabetical order, which differs from the order of the
    // initializer above. The two times need more than 32 bits, so a narrowing conversion would
    // show here.
    QCOMPARE(
        data.toText(),
        QStringLiteral(
            R"({"configDataVersion":123456,"idsUpdateTime":1766400009999,"nextRequestTime":1766400000123})"));
    QCOMPARE(KNotifyData::fromText(data.toText()), data);
    QVERIFY(KNotifyData{} == KNotifyData::fromText(KNotifyData{}.toText()));
    QVERIFY(data != KNotifyData{});
}

void TestKNotifyData::metaTypeName()
{
    // Registration must come before the lookup, because the next line finds the type by its name
    // at run time.
    KNotifyData::registerMetaType();
    const int id = kqtcompat::metaTypeId("KNotifyData");
    QVERIFY(id != QMetaType::UnknownType);
    QCOMPARE(id, qMetaTypeId<KNotifyData>());
}

QTEST_GUILESS_MAIN(TestKNotifyData)
#include "tst_knotifydata.moc"
