// Item digest and byte measure against independently computed values and against
// Qt's own JSON writer and UTF-8 encoder.
#include "resolve/kitemdigest.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QtTest>

// Builds item texts, some literal and some random, and checks the JSON bytes an item is digested
// from, the 16-digit digest taken from them, the UTF-8 byte count of a text and the comparison of
// two digests. md5Slice() recomputes the digest with Qt's hash, so that a wrong table row and a
// wrong itemDigest() fail at different checks. randomText() feeds both random tests from
// generators with fixed seeds, so a failing round fails again on the next run.
class TestKItemDigest : public QObject
{
    Q_OBJECT

private slots:
    void digestOfLiteralText_data();
    void digestOfLiteralText();
    void inputMatchesQtCompactJson();
    void utf8LengthMatchesToUtf8();
    void comparisonIgnoresCase();
};

// Takes the middle half of the MD5: of the 32 hex digits it skips 8 and keeps 16, which are bytes
// 4 to 11 of the hash. toHex() writes lower case, and so must the digests in the table, because
// QCOMPARE is exact.
static QString md5Slice(const QByteArray& text)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(text, QCryptographicHash::Md5).toHex().mid(8, 16));
}

void TestKItemDigest::digestOfLiteralText_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("attrs");
    QTest::addColumn<QString>("value");
    // Raw bytes rather than a QString, so that the UTF-8 encoding itself is compared.
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("digest");

    QTest::newRow("plain") << "101"
                           << "a1"
                           << "v1" << QByteArray(R"({"101":{"attrs":"a1","value":"v1"}})")
                           << "8c06c66386e3a832";
    // Quote, backslash, newline, a control character, non-ASCII and an unescaped slash.
    QTest::newRow("escapes")
        << "7" << QString::fromUtf8("q\"\\\n\x01\xc3\xa9") << QString::fromUtf8("/\xe2\x82\xac")
        << QByteArray(
               "{\"7\":{\"attrs\":\"q\\\"\\\\\\n\\u0001\xc3\xa9\",\"value\":\"/\xe2\x82\xac\"}}")
        << "fb92c4280e9f722a";
    // The digest is computed here instead of written out, so this row tests itemDigest() against
    // md5Slice() and not against a literal.
    QTest::newRow("empty") << "5"
                           << ""
                           << "" << QByteArray(R"({"5":{"attrs":"","value":""}})")
                           << md5Slice(R"({"5":{"attrs":"","value":""}})");
}

void TestKItemDigest::digestOfLiteralText()
{
    QFETCH(QString, id);
    QFETCH(QString, attrs);
    QFETCH(QString, value);
    QFETCH(QByteArray, json);
    QFETCH(QString, digest);
    // The order narrows a failure down: first the JSON text, then the table's own digest for that
    // text, and last the digest made from the three parts.
    QCOMPARE(itemDigestInput(id, attrs, value), json);
    QCOMPARE(md5Slice(json), digest);
    QCOMPARE(itemDigest(id, attrs, value), digest);
}

static QString randomText(QRandomGenerator& random)
{
    // Biased towards the interesting ranges: controls, escapes, ASCII, 2- and 3-byte
    // characters, surrogate pairs and lone surrogates.
    static const ushort specials[] = {0,    1,   8,    9,    10,    12,    13,     0x1f,   '"',
                                      '\\', '/', 0x7f, 0x80, 0x7ff, 0x800, 0x2028, 0xfffe, 0xffff};
    QString text;
    // Counts steps, not characters: 0 to 11 of them. The surrogate pair step adds two code units,
    // so a text can reach 22.
    const int length = int(random.bounded(12));
    for (int i = 0; i < length; ++i) {
        switch (random.bounded(6)) {
            case 0:
                // The list holds both sides of the points where UTF-8 grows by a byte: 0x7f and
                // 0x80 for one to two, 0x7ff and 0x800 for two to three.
                text += QChar(specials[random.bounded(int(sizeof specials / sizeof specials[0]))]);
                break;
            case 1:
                // Printable ASCII, 0x20 to 0x7e.
                text += QChar(ushort(0x20 + random.bounded(0x5f)));
                break;
            case 2:
                // 0x80 to 0x7ff, the characters that take two bytes in UTF-8.
                text += QChar(ushort(0x80 + random.bounded(0x780)));
                break;
            case 3:
                // High or low surrogate, 0xd800 to 0xdfff. It can also form a pair with a
                // neighbour from another step.
                text += QChar(ushort(0xd800 + random.bounded(0x800)));
                break;  // maybe lone
            case 4:
                // High half first, then low half: a valid pair, which is one character of four
                // UTF-8 bytes.
                text += QChar(ushort(0xd800 + random.bounded(0x400)));
                text += QChar(ushort(0xdc00 + random.bounded(0x400)));
                break;
            default:
                text += QChar(ushort(random.bounded(0x10000)));
                break;
        }
    }
    return text;
}

void TestKItemDigest::inputMatchesQtCompactJson()
{
    QRandomGenerator random(20261222);
    for (int round = 0; round < 20000; ++round) {
        const QString id = randomText(random);
        const QString attrs = randomText(random);
        const QString value = randomText(random);
        QJsonObject inner;
        // QJsonObject keeps its keys sorted, so attrs is written before value whatever the order
        // of these inserts.
        inner.insert(QStringLiteral("attrs"), attrs);
        inner.insert(QStringLiteral("value"), value);
        QJsonObject outer;
        // insert() stores a copy of the value, so inner has to be complete by now.
        outer.insert(id, inner);
        const QByteArray expected = QJsonDocument(outer).toJson(QJsonDocument::Compact);
        const QByteArray actual = itemDigestInput(id, attrs, value);
        if (actual != expected) {
            // Both sides are shown in hex because the texts can hold null and control characters
            // that would not print.
            QFAIL(qPrintable(QStringLiteral("round %1: %2 != %3")
                                 .arg(round)
                                 .arg(QString::fromLatin1(actual.toHex()),
                                      QString::fromLatin1(expected.toHex()))));
        }
    }
}

void TestKItemDigest::utf8LengthMatchesToUtf8()
{
    QRandomGenerator random(7);
    for (int round = 0; round < 20000; ++round) {
        const QString text = randomText(random);
        // toUtf8() also sets the measure for lone surrogates: the count has to match the bytes it
        // writes for them.
        QCOMPARE(utf8ByteLength(text), qint64(text.toUtf8().size()));
    }
    // 1 + 1 + 2 + 1 bytes, a fixed number that does not depend on toUtf8().
    QCOMPARE(utf8ByteLength(QString::fromUtf8("ab\xc3\xa9k")), qint64(5));
    // Long ASCII runs with other characters at and across four-character boundaries.
    for (const char* text : {"abcdefgh", "abcd\xc3\xa9",
                             "abc\xc3\xa9"
                             "defghij",
                             "abcdefg\xf0\x9f\x98\x80xyz",
                             "\xe4\xb8\xad"
                             "abcdefghijklmnop"
                             "\xe4\xb8\xad"}) {
        // In the text with the four-byte character, seven letters come first, so its two
        // surrogates are code units 7 and 8 and fall into different groups of four. Some literals
        // are split because a hex escape would otherwise swallow a following letter such as d or
        // a.
        const QString string = QString::fromUtf8(text);
        QCOMPARE(utf8ByteLength(string), qint64(string.toUtf8().size()));
    }
}

void TestKItemDigest::comparisonIgnoresCase()
{
    // The digest of the table's "plain" row, in upper case.
    QVERIFY(digestsEqual(QStringLiteral("8C06C66386E3A832"), itemDigest("101", "a1", "v1")));
    // Just the last digit differs, so a comparison that stops early would be noticed.
    QVERIFY(!digestsEqual(QStringLiteral("8c06c66386e3a833"), itemDigest("101", "a1", "v1")));
}

QTEST_GUILESS_MAIN(TestKItemDigest)
#include "tst_kitemdigest.moc"
