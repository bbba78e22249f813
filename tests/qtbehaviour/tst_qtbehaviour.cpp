// Behaviour of Qt that the library and the runtime rely on, for the Qt 5 and the Qt 6
// build alike: UTF-8 decoding (the settings reader and the JSON index count text as Qt
// decodes it), JSON numbers (ids and versions up to 64 bits) and where the two Qt
// versions write JSON differently.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QtTest>

class TestQtBehaviour : public QObject
{
    Q_OBJECT

private slots:
    void utf8Decoding_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("leading byte order mark dropped")
            << QByteArray("\xef\xbb\xbfx") << QStringLiteral("x");
        QTest::newRow("inner byte order mark kept")
            << QByteArray("a\xef\xbb\xbf") << QString::fromUtf16(u"a\ufeff");
        QTest::newRow("stray bytes replaced one each") << QByteArray(
                                                              "a\xff\xfe"
                                                              "b")
                                                       << QString::fromUtf16(u"a\ufffd\ufffdb");
        QTest::newRow("truncated sequence replaced")
            << QByteArray("b\xc3") << QString::fromUtf16(u"b\ufffd");
        QTest::newRow("four-byte sequence")
            << QByteArray("\xf0\x9f\x98\x80") << QString::fromUtf16(u"\U0001F600");
    }

    void utf8Decoding()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, text);
        QCOMPARE(QString::fromUtf8(bytes), text);
    }

    void jsonIntegersStayExact_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<int>("type");
        QTest::addColumn<qint64>("integer");
        QTest::newRow("above 2^53") << QByteArray("[9007199254740993]") << int(QMetaType::LongLong)
                                    << qint64(9007199254740993LL);
        QTest::newRow("largest 64-bit")
            << QByteArray("[9223372036854775807]") << int(QMetaType::LongLong)
            << std::numeric_limits<qint64>::max();
        QTest::newRow("smallest 64-bit")
            << QByteArray("[-9223372036854775808]") << int(QMetaType::LongLong)
            << std::numeric_limits<qint64>::min();
        QTest::newRow("exponent form is an integer")
            << QByteArray("[1e2]") << int(QMetaType::LongLong) << qint64(100);
        QTest::newRow("past 64 bits is a double")
            << QByteArray("[9223372036854775808]") << int(QMetaType::Double) << qint64(0);
        QTest::newRow("fraction is a double")
            << QByteArray("[1.5]") << int(QMetaType::Double) << qint64(0);
    }

    void jsonIntegersStayExact()
    {
        QFETCH(QByteArray, json);
        QFETCH(int, type);
        QFETCH(qint64, integer);
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(json, &error);
        QCOMPARE(error.error, QJsonParseError::NoError);
        const QVariant value = document.array().first().toVariant();
        QCOMPARE(value.userType(), type);
        if (type == int(QMetaType::LongLong))
            QCOMPARE(value.toLongLong(), integer);
    }

    // The one difference between the two: Qt 6 writes a 64-bit integer exactly, Qt 5
    // through a double. Code that writes ids past 2^53 must not go through toJson() for
    // them (the ids writer formats them itself).
    void jsonWritesLargeIntegers()
    {
        const QJsonValue value(qint64(9007199254740993LL));
        const QByteArray written = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
        QCOMPARE(written, QByteArray("[9007199254740993]"));
#else
        QCOMPARE(written, QByteArray("[9007199254740992]"));
#endif
        // Doubles are written alike by both.
        const QJsonValue big(9223372036854775807.0);
        QCOMPARE(QJsonDocument(QJsonArray{big}).toJson(QJsonDocument::Compact),
                 QByteArray("[9223372036854776000]"));
        QCOMPARE(QJsonDocument(QJsonArray{QJsonValue(-0.0)}).toJson(QJsonDocument::Compact),
                 QByteArray("[0]"));
    }

    void jsonDuplicateMemberKeepsLast()
    {
        const QJsonDocument document = QJsonDocument::fromJson("{\"a\":1,\"a\":2}");
        QCOMPARE(document.toJson(QJsonDocument::Compact), QByteArray("{\"a\":2}"));
    }
};

QTEST_GUILESS_MAIN(TestQtBehaviour)
#include "tst_qtbehaviour.moc"
