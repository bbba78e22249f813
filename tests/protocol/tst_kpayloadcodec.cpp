// The payload codec: AES-128-CBC against the published test vectors, cipher failures,
// Brotli streaming (several chunks, large-window streams made by the brotli tool,
// truncation) and the four failures of decodeConfigData.
#include "protocol/kpayloadcodec.h"
#include "protocol/krequesterror.h"
#include "protocol/kresponses.h"

#include "kpellix_servervalues.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <brotli/decode.h>
#include <brotli/encode.h>

namespace {

// NIST SP 800-38A, F.2.1 and F.2.2 (CBC-AES128).
const QByteArray kNistKey = QByteArray::fromHex("2b7e151628aed2a6abf7158809cf4f3c");
const QByteArray kNistIv = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");
const QByteArray kNistPlain = QByteArray::fromHex(
    "6bc1bee22e409f96e93d7e117393172a"
    "ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef"
    "f69f2445df4f9b17ad2b417be66c3710");
// Four blocks without a padding block, so the codec cannot decrypt this alone; the decrypt test
// has to add one.
const QByteArray kNistCipher = QByteArray::fromHex(
    "7649abac8119b246cee98e9b12e9197d"
    "5086cb9b507219ee95db113a917678b2"
    "73bed6b8e3c1743b7116e69e22229516"
    "3ff1caa1681fac09120eca307586e1a7");

// Byte for byte, also past a zero byte (the NIST IV starts with one).
QString latin1(const QByteArray& bytes)
{
    // The codec takes key and IV as QString. Latin-1 maps each byte 0 to 255 to one character and
    // back, so raw key bytes survive the conversion.
    return QString::fromLatin1(bytes.constData(), bytes.size());
}

QString serviceKey()
{
    return QString::fromLatin1(kpellix_service_defaults::kCipherKey);
}

QString serviceIv()
{
    return QString::fromLatin1(kpellix_service_defaults::kCipherIv);
}

// Deterministic text that compresses like real documents do (words and numbers), not
// like zeros.
QByteArray pseudoRandomText(int size, quint32 seed)
{
    static const char* const words[] = {"alpha", "beta",  "gamma", "delta", "kpellix", "config",
                                        "item",  "value", "zeta",  "omega", "module",  "version"};
    QByteArray text;
    // The last round can overshoot by at most 12 bytes (a word of 7, a number of 5 digits and a
    // separator, begun one byte short), so the text never has to grow again.
    text.reserve(size + 64);
    quint32 state = seed;
    auto next = [&state] {
        // A linear congruential step in quint32, where overflow simply wraps. The same seed gives
        // the same text on every run.
        state = state * 1664525u + 1013904223u;
        // The low bits of such a generator repeat after short periods, so they are dropped before
        // the remainder is taken.
        return state >> 8;
    };
    while (text.size() < size) {
        text += words[next() % 12];
        text += QByteArray::number(next() % 100000);
        text += (next() % 12 == 0) ? '\n' : ' ';
    }
    // Cuts the overshoot to the exact size asked for, possibly in the middle of a word.
    text.resize(size);
    return text;
}

// Compresses in one call and returns an empty array on failure. A successful result is never
// empty, as even empty input gives a short stream.
QByteArray brotliEncode(const QByteArray& input, int quality = 5)
{
    // Passed in as the capacity of the buffer; on success the encoder overwrites it with the
    // number of bytes written.
    size_t size = BrotliEncoderMaxCompressedSize(static_cast<size_t>(input.size()));
    QByteArray out(static_cast<int>(size), Qt::Uninitialized);
    if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                               static_cast<size_t>(input.size()),
                               reinterpret_cast<const uint8_t*>(input.constData()), &size,
                               reinterpret_cast<uint8_t*>(out.data()))) {
        return QByteArray();
    }
    // Drops the unused tail, which is uninitialized memory and would otherwise be taken as part of
    // the stream.
    out.resize(static_cast<int>(size));
    return out;
}

QByteArray encryptForService(const QByteArray& plain)
{
    QByteArray out;
    // An empty plain text is fine here, as it still yields one block of padding. A real failure
    // aborts the run, since a data row with an empty body would fail later for a misleading
    // reason.
    if (!aesCbcEncrypt(plain, serviceKey(), serviceIv(), out)) {
        qFatal("encryption of a test body failed");
    }
    return out;
}

}  // namespace

class TestKPayloadCodec : public QObject
{
    Q_OBJECT

private slots:
    void nistEncrypt()
    {
        QByteArray out;
        QVERIFY(aesCbcEncrypt(kNistPlain, latin1(kNistKey), latin1(kNistIv), out));
        // 64 bytes of plaintext and one whole block of PKCS #7 padding.
        QCOMPARE(out.size(), 80);
        // Only the first 64 bytes can be compared, because the published vector has no padding
        // block.
        QCOMPARE(out.left(64).toHex(), kNistCipher.toHex());
    }

    void nistDecrypt()
    {
        QByteArray encrypted;
        QVERIFY(aesCbcEncrypt(kNistPlain, latin1(kNistKey), latin1(kNistIv), encrypted));
        // The vector plus our encrypted padding block, which chains on the vector's last block.
        const QByteArray body = kNistCipher + encrypted.mid(64);
        QByteArray out;
        QVERIFY(aesCbcDecrypt(body, latin1(kNistKey), latin1(kNistIv), out));
        // Equality with the 64 bytes also shows that the padding block was removed.
        QCOMPARE(out.toHex(), kNistPlain.toHex());
    }

    void roundTrip_data()
    {
        QTest::addColumn<QByteArray>("plain");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("iv");
        QTest::newRow("one byte") << QByteArray("x") << serviceKey() << serviceIv();
        // Padding is added even to a full block, so 16 bytes become 32.
        QTest::newRow("exactly one block") << QByteArray(16, 'b') << serviceKey() << serviceIv();
        QTest::newRow("text") << QByteArray(R"({"filters":{"a":1}})") << serviceKey()
                              << serviceIv();
        QTest::newRow("one MiB binary")
            << pseudoRandomText(1 << 20, 7) << serviceKey() << serviceIv();
        // The key length selects the cipher: 32 characters give AES-256, where the 16 of the
        // service key give AES-128.
        QTest::newRow("AES-256 key")
            << QByteArray("payload") << QString(32, QLatin1Char('k')) << serviceIv();
        QTest::newRow("only the first 16 bytes of the IV count")
            << QByteArray("payload") << serviceKey() << serviceIv() + QStringLiteral("ignored");
        // This key has bytes above 0x7f. Converted as UTF-8, a byte such as 0xae would take two
        // bytes and the key would no longer be 16 long.
        QTest::newRow("Latin-1 key bytes")
            << QByteArray("payload") << latin1(kNistKey) << latin1(kNistIv);
    }

    void roundTrip()
    {
        QFETCH(QByteArray, plain);
        QFETCH(QString, key);
        QFETCH(QString, iv);
        QByteArray encrypted;
        QVERIFY(aesCbcEncrypt(plain, key, iv, encrypted));
        QCOMPARE(encrypted.size() % 16, 0);
        // At least one byte of padding is always added, so the result is strictly longer: 1 byte
        // becomes 16.
        QVERIFY(encrypted.size() > plain.size());
        QByteArray back;
        // Decrypts with the IV cut to 16 characters. For the row with the longer IV this proves
        // that encryption ignored the rest.
        QVERIFY(aesCbcDecrypt(encrypted, key, iv.left(16), back));
        QCOMPARE(back, plain);
    }

    void decryptFailure_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("iv");
        QTest::newRow("key of 15 bytes")
            << kNistCipher << latin1(kNistKey.left(15)) << latin1(kNistIv);
        QTest::newRow("empty key") << kNistCipher << QString() << latin1(kNistIv);
        QTest::newRow("IV shorter than a block")
            << kNistCipher << latin1(kNistKey) << latin1(kNistIv.left(8));
        // 63 bytes are three blocks and 15 bytes over.
        QTest::newRow("not a whole number of blocks")
            << kNistCipher.left(63) << latin1(kNistKey) << latin1(kNistIv);
        // The vector decrypts to a text ending in 37 10. The last byte, 0x10, announces 16 bytes
        // of padding, but the byte before it is not 0x10, so the check fails.
        QTest::newRow("bad padding") << kNistCipher << latin1(kNistKey) << latin1(kNistIv);
        QTest::newRow("empty input") << QByteArray() << latin1(kNistKey) << latin1(kNistIv);
        // The decryption itself works here but leaves nothing, and an empty result counts as
        // failure.
        QTest::newRow("padding only: empty plaintext")
            << encryptForService(QByteArray()) << serviceKey() << serviceIv();
    }

    void decryptFailure()
    {
        QFETCH(QByteArray, input);
        QFETCH(QString, key);
        QFETCH(QString, iv);
        QByteArray out;
        QVERIFY(!aesCbcDecrypt(input, key, iv, out));
        // Holds for bad padding too, where the earlier blocks decrypt before the fault is found:
        // no partial text may reach the caller.
        QVERIFY(out.isEmpty());
    }

    void failureLeavesOutputAsItWas()
    {
        // Starts with content, so both a cleared output and a partly filled one would be noticed.
        QByteArray out("kept");
        // True means "output not empty"; what matters is that nothing was appended.
        aesCbcDecrypt(kNistCipher, latin1(kNistKey), latin1(kNistIv), out);
        QCOMPARE(out, QByteArray("kept"));
        // The same rule for encryption, which is refused here for a key of 15 bytes.
        aesCbcEncrypt(kNistPlain, latin1(kNistKey.left(15)), latin1(kNistIv), out);
        QCOMPARE(out, QByteArray("kept"));
    }

    void encryptFailure_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("iv");
        // AES has no 17-byte key; the length must match exactly and is not cut down the way a long
        // IV is.
        QTest::newRow("key of 17 bytes") << QString(17, QLatin1Char('k')) << serviceIv();
        QTest::newRow("empty key") << QString() << serviceIv();
        QTest::newRow("empty IV") << serviceKey() << QString();
    }

    void encryptFailure()
    {
        QFETCH(QString, key);
        QFETCH(QString, iv);
        QByteArray out;
        QVERIFY(!aesCbcEncrypt(QByteArray("payload"), key, iv, out));
        QVERIFY(out.isEmpty());
    }

    void brotliSeveralChunks()
    {
        // Five whole steps of 1 MiB and a remainder, so the output has to grow several times and
        // the last step is only partly filled.
        const QByteArray plain = pseudoRandomText(5 * 1024 * 1024 + 12345, 42);
        const QByteArray compressed = brotliEncode(plain);
        QVERIFY(!compressed.isEmpty());

        // The decompressor appends, so the 7 bytes already there must still be in front
        // afterwards.
        QByteArray out("prefix:");
        QVERIFY(brotliDecompress(compressed, out));
        QVERIFY(out.startsWith("prefix:"));
        QCOMPARE(out.size(), plain.size() + 7);
        QVERIFY(out.mid(7) == plain);

        // The same bytes as the one-shot decoder gives.
        QByteArray oneShot(plain.size(), Qt::Uninitialized);
        // The capacity on the way in and the decoded length on the way out.
        size_t oneShotSize = static_cast<size_t>(oneShot.size());
        QCOMPARE(BrotliDecoderDecompress(static_cast<size_t>(compressed.size()),
                                         reinterpret_cast<const uint8_t*>(compressed.constData()),
                                         &oneShotSize, reinterpret_cast<uint8_t*>(oneShot.data())),
                 BROTLI_DECODER_RESULT_SUCCESS);
        QCOMPARE(int(oneShotSize), plain.size());
        QVERIFY(out.mid(7) == oneShot);
    }

    void brotliLargeWindowFromTool()
    {
        const QString tool = QStandardPaths::findExecutable(QStringLiteral("brotli"));
        if (tool.isEmpty()) {
            QSKIP("the brotli command is not installed (scripts/install-deps.sh installs it)");
        }
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // Over 16 MiB, so the 2^26 window is not shrunk to the input.
        const QByteArray plain = pseudoRandomText(17 * 1024 * 1024 + 999, 2026);
        const QString input = dir.filePath(QStringLiteral("document.json"));
        const QString output = dir.filePath(QStringLiteral("document.json.br"));
        {
            // The inner scope closes the file, which flushes it to disk before the tool reads it.
            QFile file(input);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(plain), qint64(plain.size()));
        }
        QProcess process;
        process.start(
            tool, {QStringLiteral("--large_window=26"), QStringLiteral("-q"), QStringLiteral("5"),
                   QStringLiteral("-f"), QStringLiteral("-o"), output, input});
        // Returns false on a timeout as well, so a hanging tool fails the test after two minutes.
        QVERIFY(process.waitForFinished(120000));
        QCOMPARE(process.exitCode(), 0);
        QFile file(output);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray compressed = file.readAll();
        QVERIFY(!compressed.isEmpty());

        // The stream really is in the large-window format: a decoder without the
        // parameter refuses it.
        BrotliDecoderState* plainDecoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
        QVERIFY(plainDecoder);
        size_t availableIn = static_cast<size_t>(compressed.size());
        const uint8_t* nextIn = reinterpret_cast<const uint8_t*>(compressed.constData());
        // One buffer is enough although the document is larger: the refusal is expected in the
        // first call.
        QByteArray scratch(1 << 20, Qt::Uninitialized);
        size_t availableOut = static_cast<size_t>(scratch.size());
        uint8_t* nextOut = reinterpret_cast<uint8_t*>(scratch.data());
        const BrotliDecoderResult plainResult = BrotliDecoderDecompressStream(
            plainDecoder, &availableIn, &nextIn, &availableOut, &nextOut, nullptr);
        // Destroyed before the comparison, because a failing QCOMPARE returns from the function
        // and would leak the decoder.
        BrotliDecoderDestroyInstance(plainDecoder);
        QCOMPARE(plainResult, BROTLI_DECODER_RESULT_ERROR);

        QByteArray out;
        // Succeeds only if the codec turns on large-window support in its own decoder.
        QVERIFY(brotliDecompress(compressed, out));
        QCOMPARE(out.size(), plain.size());
        QVERIFY(out == plain);
    }

    void brotliFailure_data()
    {
        QTest::addColumn<QByteArray>("input");
        const QByteArray compressed = brotliEncode(pseudoRandomText(3 * 1024 * 1024, 9));
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("truncated to half") << compressed.left(compressed.size() / 2);
        // Nearly all of the text may already be decoded at this point. Running out of input before
        // the stream has ended must still count as failure.
        QTest::newRow("last byte missing") << compressed.left(compressed.size() - 1);
        QTest::newRow("not brotli") << QByteArray("this is plain text, not a brotli stream at all");
    }

    void brotliFailure()
    {
        QFETCH(QByteArray, input);
        QByteArray out;
        // Only the return value is fixed here; what a failed call leaves in the output is not
        // checked.
        QVERIFY(!brotliDecompress(input, out));
    }

    void decodeConfigData_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QByteArray>("document");

        const QByteArray document = R"({"config":{"ver":7,"items":[{"id":1,"value":"a"}]}})";
        const QByteArray compressed = brotliEncode(document);
        // Stored as int because the column is declared as int, and a row value must have exactly
        // the type of its column.
        const int corrupted = KRequestError::BodyCorrupted;
        QTest::newRow("valid") << encryptForService(compressed) << int(KRequestError::NoError)
                               << QString() << document;
        QTest::newRow("empty body")
            << QByteArray() << corrupted << "config data is empty" << QByteArray();
        // 33 bytes are two blocks and one byte, which the cipher cannot process.
        QTest::newRow("not a multiple of 16") << encryptForService(compressed).left(33) << corrupted
                                              << "config data decrypt failed" << QByteArray();
        // Nothing is left after decryption, which is reported as a decrypt failure and not as an
        // empty body.
        QTest::newRow("padding only") << encryptForService(QByteArray()) << corrupted
                                      << "config data decrypt failed" << QByteArray();
        // The other key has a valid length, so it passes the length check; the padding of the last
        // block no longer fits and the failure belongs to the decrypt stage.
        QTest::newRow("other key") <<
            [&] {
                QByteArray out;
                aesCbcEncrypt(compressed, QStringLiteral("0123456789abcdef"), serviceIv(), out);
                return out;
            }() << corrupted << "config data decrypt failed"
                                   << QByteArray();
        // Encrypts the JSON without compressing it: decryption succeeds and the next stage is the
        // one to fail.
        QTest::newRow("not brotli") << encryptForService(document) << corrupted
                                    << "config data decompressed failed" << QByteArray();
        QTest::newRow("truncated brotli")
            << encryptForService(compressed.left(compressed.size() - 2)) << corrupted
            << "config data decompressed failed" << QByteArray();
        // Valid JSON, but the top level has to be an object.
        QTest::newRow("JSON array") << encryptForService(brotliEncode("[1,2,3]")) << corrupted
                                    << "config data transfer to json object failed" << QByteArray();
        // An object without members is refused like broken JSON, so a caller never gets an empty
        // document as a success.
        QTest::newRow("empty object")
            << encryptForService(brotliEncode("{}")) << corrupted
            << "config data transfer to json object failed" << QByteArray();
        QTest::newRow("not JSON") << encryptForService(brotliEncode("config: yes")) << corrupted
                                  << "config data transfer to json object failed" << QByteArray();
    }

    void decodeConfigData()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, kind);
        QFETCH(QString, message);
        QFETCH(QByteArray, document);
        // The call below needs its leading colons: this slot has the same name and would hide the
        // free function.
        KPellixConfigResponse response;
        ::decodeConfigData(body, response);
        QCOMPARE(response.kind, kind);
        QCOMPARE(response.message, message);
        // Rows that expect a failure carry no document, and then the response must not hold one
        // either.
        if (document.isEmpty()) {
            QVERIFY(response.data.isEmpty());
        } else {
            // Compared as parsed objects, so spacing and the order of keys play no part.
            QCOMPARE(response.data.object(), QJsonDocument::fromJson(document).object());
        }
    }

    // The document bound: a document of exactly the bound decodes; one byte more stops
    // the decompression with its own message, also when the extra byte falls past a
    // 1 MiB step; a stream of zeros far past the bound stops without inflating it all.
    void decodeConfigDataBound_data()
    {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<qint64>("bound");
        QTest::addColumn<bool>("decodes");

        const QByteArray small = R"({"config":{"ver":7,"items":[{"id":1,"value":"a"}]}})";
        QByteArray large = "{\"pad\":\"" + pseudoRandomText(3 * 1024 * 1024, 7) + "\"}";
        QTest::newRow("exactly the bound") << small << qint64(small.size()) << true;
        QTest::newRow("one byte over") << small << qint64(small.size() - 1) << false;
        QTest::newRow("several steps, exactly the bound") << large << qint64(large.size()) << true;
        QTest::newRow("several steps, one byte over") << large << qint64(large.size() - 1) << false;
        QTest::newRow("bound at a step edge") << large << qint64(2 * 1024 * 1024) << false;
        QTest::newRow("default bound, small document") << small << kDefaultMaxDocumentBytes << true;
    }

    void decodeConfigDataBound()
    {
        QFETCH(QByteArray, document);
        QFETCH(qint64, bound);
        QFETCH(bool, decodes);
        KPellixConfigResponse response;
        ::decodeConfigData(encryptForService(brotliEncode(document)), response, bound);
        if (decodes) {
            QCOMPARE(response.kind, int(KRequestError::NoError));
            QCOMPARE(response.data.object(), QJsonDocument::fromJson(document).object());
        } else {
            QCOMPARE(response.kind, int(KRequestError::BodyCorrupted));
            // The kind is the same as for a damaged body; only the message, which contains the
            // bound, tells the two apart.
            QCOMPARE(response.message,
                     QStringLiteral("config data exceeds the size limit of %1 bytes").arg(bound));
            QVERIFY(response.data.isEmpty());
        }
    }

    void brotliBombStopsAtTheBound()
    {
        // 1 GiB of zeros compresses to a few kilobytes.
        BrotliEncoderState* state = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
        QVERIFY(state);
        BrotliEncoderSetParameter(state, BROTLI_PARAM_QUALITY, 5);
        const QByteArray zeros(16 * 1024 * 1024, '\0');
        QByteArray compressed;
        uint8_t buffer[1 << 16];
        for (int block = 0; block < 64; ++block) {
            const BrotliEncoderOperation op =
                block == 63 ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS;
            size_t availableIn = size_t(zeros.size());
            const uint8_t* nextIn = reinterpret_cast<const uint8_t*>(zeros.constData());
            do {
                size_t availableOut = sizeof(buffer);
                uint8_t* nextOut = buffer;
                QVERIFY(BrotliEncoderCompressStream(state, op, &availableIn, &nextIn, &availableOut,
                                                    &nextOut, nullptr));
                compressed.append(reinterpret_cast<const char*>(buffer),
                                  int(sizeof(buffer) - availableOut));
            } while (availableIn > 0 || BrotliEncoderHasMoreOutput(state));
        }
        QVERIFY(BrotliEncoderIsFinished(state));
        BrotliEncoderDestroyInstance(state);
        QVERIFY2(compressed.size() < 1024 * 1024, qPrintable(QString::number(compressed.size())));

        KPellixConfigResponse response;
        ::decodeConfigData(encryptForService(compressed), response, 8 * 1024 * 1024);
        QCOMPARE(response.kind, int(KRequestError::BodyCorrupted));
        QCOMPARE(response.message,
                 QStringLiteral("config data exceeds the size limit of 8388608 bytes"));
    }
};

QTEST_GUILESS_MAIN(TestKPayloadCodec)

#include "tst_kpayloadcodec.moc"
