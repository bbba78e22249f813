// KJsonIndex against QJsonDocument::fromJson through the differential check of the fuzz
// target: the texts where Qt's parser has its own ways (each row says whether Qt accepts
// it, so that the row keeps testing what it names), and every seed of the fuzz corpora.
#include "kjsondifferential.h"

#include <QDirIterator>
#include <QtTest>

// Feeds texts to compareWithQt() and fails with the difference it returns. The rows of
// readsAsQtDoes_data() reach readsAsQtDoes() through QtTest's data table, one run for each row,
// while fuzzSeedsReadAsQtDoes() takes its texts from files on disk and cuts them short as well.
// readsSlicesOfTheText() stands apart: it asks the index directly and compares with answers
// written out in the test. The tests share no state and may run in any order.
class TestKJsonIndex : public QObject
{
    Q_OBJECT

private slots:
    void readsAsQtDoes_data();
    void readsAsQtDoes();
    void fuzzSeedsReadAsQtDoes();
    void readsSlicesOfTheText();
};

namespace {

// {"d":1,"b":101,"d":2,"b":102,...}: of more than about fifteen members, QJsonObject
// does not always keep the last of a repeated key.
QByteArray repeatedPairs(int pairs)
{
    QByteArray text = "{";
    for (int i = 1; i <= pairs; ++i) {
        // The QByteArray around the first key is needed for the sum to compile, as two char
        // pointers cannot be added.
        text += (i > 1 ? "," : "") + QByteArray("\"d\":") + QByteArray::number(i) +
                ",\"b\":" + QByteArray::number(100 + i);
    }
    return text + "}";
}

QByteArray nested(int depth)
{
    // The object counts as one level: nested(3) gives {"a":[[]]}, one object and two arrays. A
    // depth of 1 would leave the member without a value, so 2 is the least that makes valid JSON.
    return "{\"a\":" + QByteArray(depth - 1, '[') + QByteArray(depth - 1, ']') + "}";
}

}  // namespace

void TestKJsonIndex::readsAsQtDoes_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("accepted");
    const auto row = [](const char* name, const QByteArray& text, bool accepted) {
        QTest::newRow(name) << text << accepted;
    };
    row("object", R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})", true);
    row("top-level array", "[1,2]", true);
    row("empty object", "{}", true);
    row("empty text", "", false);
    row("top-level string", R"("a")", false);
    row("top-level number", "1", false);
    row("byte order mark", "\xef\xbb\xbf{\"a\":1}", true);
    row("byte order mark alone", "\xef\xbb\xbf", false);
    // Qt's UTF-8 decoder drops a string's leading byte order mark (the first one only).
    row("byte order mark leading a string",
        "{\"a\":\"\xef\xbb\xbfx\",\"b\":\"\xef\xbb\xbf\xef\xbb\xbf\"}", true);
    // Here the mark is not at the front of its string, in the second element because an escape
    // comes before it, so it must stay in the value.
    row("byte order mark inside a string", "[\"x\xef\xbb\xbf\",\"\\u00e9\xef\xbb\xbfy\"]", true);
    row("all four spaces", " \t\r\n{ \"a\" :\t1 , \"b\"\n:\r[ ] }\n", true);
    row("form feed is no space", "{\"a\":1}\f", false);
    row("garbage after", "{\"a\":1}x", false);
    // The length of 8 counts the NUL after the seven bytes of the object. Without it the array
    // would end before the NUL and the row would hold an ordinary valid text.
    row("NUL after", QByteArray("{\"a\":1}\0", 8), false);
    row("second document", "{}{}", false);
    row("trailing comma in object", R"({"a":1,})", false);
    row("trailing comma in array", R"({"a":[1,]})", false);
    row("leading comma", R"({"a":[,1]})", false);
    row("missing colon", R"({"a" 1})", false);
    row("unterminated object", R"({"a":1)", false);
    row("unterminated string", R"({"a":"x)", false);
    row("backslash at the end", "{\"a\":\"\\", false);
    row("literals", R"({"a":[true,false,null]})", true);
    row("truncated literal", R"({"a":nul})", false);
    row("literal with a tail", R"({"a":truex})", false);
    row("duplicate keys, last wins", R"({"b":1,"a":2,"b":3})", true);
    // A pair is two members, so 7 pairs make 14 and 9 make 18, on either side of the size where
    // Qt's choice among repeated keys changes.
    row("repeated keys in a small object", repeatedPairs(7), true);
    row("repeated keys in a large object", repeatedPairs(9), true);
    row("repeated keys in a larger object", repeatedPairs(40), true);
    row("duplicate key spelled with an escape", R"({"a":1,"\u0061":2,"b":{"x":1,"x":[2]}})", true);
    // The keys are U+FF01 and U+1F600, each once raw and once escaped. As UTF-8 the first sorts
    // lower (EF before F0), as UTF-16 the second does (D83D before FF01), so an order taken from
    // one encoding is wrong in the other.
    row("key order across escapes",
        "{\"\xef\xbc\x81\":1,\"\\ud83d\\ude00\":2,\"\\uff01\":3,\"\xf0\x9f\x98\x80\":4}", true);
    // Decoding the lone surrogate to U+FFFD would merge these two keys into one. The next row has
    // them the other way round.
    row("lone surrogate key against U+FFFD", "{\"\\ud800\":1,\"\xef\xbf\xbd\":2}", true);
    row("U+FFFD against lone surrogate key", "{\"\xef\xbf\xbd\":1,\"\\ud800\":2}", true);
    row("all escapes", R"({"a":"\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00"})", true);
    row("unknown escapes stand for themselves", R"({"a":"\a\q\'"})", true);
    // The backslash takes a single byte. Here it takes C3 and leaves A9, a continuation byte with
    // nothing before it; in the next row it leaves a plain "x", and the text is accepted.
    row("escaped non-ASCII byte", "{\"a\":\"\\\xc3\xa9\"}", false);
    row("escaped lone byte", "{\"a\":\"\\\xc3x\"}", true);
    row("short unicode escape", R"({"a":"\u12"})", false);
    row("bad hex digit", R"({"a":"\u12g4"})", false);
    row("lone surrogate escapes", R"({"a":"\ud800","b":"\udc00\ud800"})", true);
    row("raw control characters", QByteArray("{\"a\":\"x\x01y\x00z\x1f\"}", 14), true);
    row("NUL key", QByteArray("{\"\0\":1}", 7), true);
    // Three of the keys begin with a NUL, one of them spelled as an escape. A comparison that
    // stopped at the NUL would take them for the same key.
    row("keys equal up to a NUL", QByteArray("{\"\0b\":1,\"\0a\":2,\"b\":3,\"\\u0000c\":4}", 33),
        true);
    row("noncharacters", "{\"a\":\"\xef\xb7\x90\xef\xbf\xbe\"}", true);
    row("four-byte UTF-8", "{\"a\":\"\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\"}", true);
    // C0 80 is a two-byte spelling of NUL, and the next two rows encode U+D800 and U+110000. The
    // row above ends with F4 8F BF BF, which is U+10FFFF, the last code point allowed.
    row("overlong UTF-8", "{\"a\":\"\xc0\x80\"}", false);
    row("UTF-8 surrogate", "{\"a\":\"\xed\xa0\x80\"}", false);
    row("past U+10FFFF", "{\"a\":\"\xf4\x90\x80\x80\"}", false);
    row("lone continuation byte", "{\"a\":\"\x80\"}", false);
    row("truncated sequence", "{\"a\":\"\xe2\x82\"}", false);
    row("invalid UTF-8 in a key", "{\"\xff\":1}", false);
    // The last two numbers are the ends of qint64. The next row goes one past each end, where only
    // a double can hold the value.
    row("integers", R"({"a":[0,-0,123456789012345678,9223372036854775807,-9223372036854775808]})",
        true);
    row("integers beyond qint64",
        R"({"a":[9223372036854775808,-9223372036854775809,99999999999999999999]})", true);
    // 4e-320 lies below the smallest normal double, about 2.2e-308, and must still be read. 9.3e18
    // is just above the largest qint64, about 9.22e18.
    row("doubles", R"({"a":[0.5,-1.5e-3,1E+2,1e308,4e-320,-0.0,1.0,9.3e18]})", true);
    row("numbers Qt scans loosely", R"({"a":[1.e5,.5,1.,-.5]})", true);
    // 1e400 is too large for a double and 1e-400 too small to be told from zero; both texts are
    // refused as a whole.
    row("huge exponent", R"({"a":1e400})", false);
    row("tiny exponent", R"({"a":1e-400})", false);
    row("minus alone", R"({"a":-})", false);
    row("exponent without digits", R"({"a":1e})", false);
    row("leading zero", R"({"a":01})", false);
    row("hex number", R"({"a":0x1})", false);
    row("plus sign", R"({"a":+1})", false);
    row("infinity word", R"({"a":inf})", false);
    row("two numbers", R"({"a":1 2})", false);
    row("nesting 1024", nested(1024), true);
    row("nesting 1025", nested(1025), false);
}

void TestKJsonIndex::readsAsQtDoes()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, accepted);
    // fromJson() returns a null document when it refuses a text, hence the negated flag. Checking
    // Qt first separates a wrong expectation in the row from a difference in the index.
    QCOMPARE(QJsonDocument::fromJson(text).isNull(), !accepted);
    const QString difference = jsondiff::compareWithQt(text);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
}

void TestKJsonIndex::fuzzSeedsReadAsQtDoes()
{
    int files = 0;
    int accepted = 0;
    QDirIterator it(QStringLiteral(KPELLIX_FUZZ_DIR), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        // The directory holds more than seeds. These endings are passed over, and every other file
        // counts as one.
        if (file.fileName().endsWith(QLatin1String(".cpp")) ||
            file.fileName().endsWith(QLatin1String(".txt")) ||
            file.fileName().endsWith(QLatin1String(".dict")) ||
            file.fileName().endsWith(QLatin1String(".supp"))) {
            continue;
        }
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        ++files;
        accepted += QJsonDocument::fromJson(text).isNull() ? 0 : 1;
        const QString difference = jsondiff::compareWithQt(text);
        QVERIFY2(difference.isEmpty(),
                 qPrintable(file.fileName() + QStringLiteral(": ") + difference));
        // Every prefix of a seed as well: the refusals of a cut-off text.
        for (int length = 0; length < text.size() && length < 512; ++length) {
            const QString cut = jsondiff::compareWithQt(text.left(length));
            QVERIFY2(cut.isEmpty(), qPrintable(file.fileName() +
                                               QStringLiteral(" cut at %1: ").arg(length) + cut));
        }
    }
    // The corpora of the resolve, wire, message, host and index targets.
    QVERIFY2(files >= 30, qPrintable(QString::number(files)));
    // Refused texts are compared for acceptance only, so enough seeds must be accepted for the
    // comparison of values to mean anything. Both minimums also keep an empty directory from
    // passing.
    QVERIFY(accepted >= 15);
}

// What the full resolver reads: members found by name (the last of a repeated one),
// strings decoded from their slice, raw text of a block.
void TestKJsonIndex::readsSlicesOfTheText()
{
    const KJsonIndex index(QByteArrayLiteral(
        R"({"v":{"n":1, "n":2},"s":"a\u0062c","s2":"x\ty","t":7, "arr" : [ {} , [] ] })"));
    QVERIFY(index.isValid());
    QVERIFY(!index.isEmpty());
    const int v = index.find(KJsonIndex::kRoot, QLatin1String("v"));
    // rawValue() gives the bytes as they stand, with the space and the repeated "n", although
    // find() and members() below see that key once, with its last value.
    QCOMPARE(index.rawValue(v), QByteArray(R"({"n":1, "n":2})"));
    QCOMPARE(index.toJsonValue(index.find(v, QLatin1String("n"))).toInt(), 2);
    QCOMPARE(index.members(v).size(), 1);
    QCOMPARE(index.string(index.find(KJsonIndex::kRoot, QLatin1String("s"))),
             QStringLiteral("abc"));
    // In the raw literal the value is four bytes, x, backslash, t and y, which decode to three.
    QCOMPARE(index.stringUtf8Length(index.find(KJsonIndex::kRoot, QLatin1String("s2"))), 3);
    // The value of "t" is the number 7, and string() answers null for a token that is not a
    // string.
    QVERIFY(index.string(index.find(KJsonIndex::kRoot, QLatin1String("t"))).isNull());
    QCOMPARE(index.rawValue(index.find(KJsonIndex::kRoot, QLatin1String("arr"))),
             QByteArray("[ {} , [] ]"));
    QCOMPARE(index.find(KJsonIndex::kRoot, QLatin1String("missing")), -1);
    QVERIFY(KJsonIndex(QByteArrayLiteral("{}")).isEmpty());
    // Emptiness is about the members of a root object, so an array counts as empty even with an
    // element in it, and so does a default-built index.
    QVERIFY(KJsonIndex(QByteArrayLiteral("[1]")).isEmpty());
    QVERIFY(KJsonIndex().isEmpty());
}

QTEST_GUILESS_MAIN(TestKJsonIndex)
#include "tst_kjsonindex.moc"
