// Behaviour of Qt that the library and the runtime rely on, for the Qt 5 and the Qt 6
// build alike: UTF-8 decoding (the settings reader and the JSON index count text as Qt
// decodes it), JSON numbers (ids and versions up to 64 bits) and where the two Qt
// versions write JSON differently.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QSettings>
#include <QTemporaryDir>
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

    // Qt 6 writes a 64-bit integer exactly, Qt 5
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

    // An escaped byte that is not ASCII (a backslash, then 0xff): Qt 5 reads it as a
    // sign-extended char, two units of surrogate arithmetic; Qt 6 as the Latin-1
    // character. The JSON index reads it as the Qt it is built with does (tst_kjsonindex).
    void jsonEscapedNonAsciiByte()
    {
        const QJsonDocument document = QJsonDocument::fromJson("[\"\\\xff\"]");
        QVERIFY(document.isArray());
        const QString text = document.array().first().toString();
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
        QCOMPARE(text, QString(QChar(0xff)));
#else
        QCOMPARE(text, QString::fromUtf16(u"\xd7bf\xdfff"));
#endif
    }

    // The INI form: Qt 5's QSettings (no codec) reads bytes outside ASCII as Latin-1 and
    // writes a float as a serialised variant; Qt 6's reads them as UTF-8 and writes a
    // float as its text. The plug-in settings read and write as the running Qt does
    // (tst_kpluginssettings).
    void settingsIniForm()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("form.ini"));
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("[s]\nv=caf\xc3\xa9\n");
        }
        {
            QSettings settings(path, QSettings::IniFormat);
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
            QCOMPARE(settings.value(QStringLiteral("s/v")).toString(),
                     QString::fromUtf16(u"caf\u00e9"));
#else
            QCOMPARE(settings.value(QStringLiteral("s/v")).toString(),
                     QString::fromUtf16(u"caf\u00c3\u00a9"));
#endif
            settings.setValue(QStringLiteral("s/f"), 1.5f);
        }
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray written = file.readAll();
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
        QVERIFY2(written.contains("\nf=1.5\n"), written.constData());
#else
        QVERIFY2(written.contains("\nf=@Variant("), written.constData());
#endif
    }

    // Qt 5's QVariant comparison converts a QVariantList and a QStringList to compare
    // them; Qt 6's compares different types as unequal.
    void variantListAgainstStringList()
    {
        const QVariant list = QVariantList{1, QStringLiteral("two")};
        const QVariant strings = QStringList{QStringLiteral("1"), QStringLiteral("two")};
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
        QVERIFY(list != strings);
#else
        QVERIFY(list == strings);
#endif
    }
};

QTEST_GUILESS_MAIN(TestQtBehaviour)
#include "tst_qtbehaviour.moc"
