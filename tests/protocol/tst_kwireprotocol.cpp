// Request texts, header maps and the parser rules that a server round trip does not
// reach easily: several etag headers, odd retry values, the ids request body.
#include <khost/hostruntime.h>
#include <khosttestmain.h>

#include "protocol/kendpoints.h"
#include "protocol/kpayloadcodec.h"
#include "protocol/krequesterror.h"
#include "protocol/krequests.h"
#include "protocol/kresponseparser.h"

#include <kpellix_servervalues.h>

#include <QCryptographicHash>
#include <QtTest>

class TestKWireProtocol : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Probe and ids answers name their version as a JSON number; only 1 .. 2^63-1 is a
    // version (it is stored and compared as a signed 64-bit number).
    void answerVersionRange_data()
    {
        QTest::addColumn<QByteArray>("ver");
        QTest::addColumn<qint64>("expected");  // 0: refused as a corrupted body
        QTest::newRow("one") << QByteArray("1") << qint64(1);
        QTest::newRow("fraction truncated") << QByteArray("3.9") << qint64(3);
        QTest::newRow("largest double below 2^63")
            << QByteArray("9223372036854774784") << qint64(9223372036854774784LL);
        QTest::newRow("zero") << QByteArray("0") << qint64(0);
        QTest::newRow("below one") << QByteArray("0.5") << qint64(0);
        QTest::newRow("negative") << QByteArray("-5") << qint64(0);
        QTest::newRow("2^63-1 (reads as 2^63)") << QByteArray("9223372036854775807") << qint64(0);
        QTest::newRow("2^63") << QByteArray("9223372036854775808") << qint64(0);
        QTest::newRow("2^64") << QByteArray("18446744073709551616") << qint64(0);
        QTest::newRow("1e300") << QByteArray("1e300") << qint64(0);
        QTest::newRow("-1e300") << QByteArray("-1e300") << qint64(0);
        QTest::newRow("text") << QByteArray("\"12\"") << qint64(0);
    }
    void answerVersionRange()
    {
        QFETCH(QByteArray, ver);
        QFETCH(qint64, expected);
        const KPellixProbeResponse probe =
            parseProbeResponse(QVariantMap(), "{\"code\":0,\"data\":{\"ver\":" + ver +
                                                  ",\"full_url\":\"http://h/f\"}}");
        const KPellixIdsResponse ids = parseIdsResponse(
            QVariantMap(), "{\"code\":0,\"data\":{\"ver\":" + ver + ",\"ids\":[1]}}");
        QCOMPARE(qint64(probe.version), expected);
        // A refused ids answer may keep a version below 1 (it is not used).
        if (expected == 0) {
            QVERIFY2(ids.version <= 0, qPrintable(QString::number(ids.version)));
        } else {
            QCOMPARE(ids.version, expected);
        }
        const int kind =
            expected == 0 ? int(KRequestError::BodyCorrupted) : int(KRequestError::NoError);
        QCOMPARE(probe.kind, kind);
        QCOMPARE(ids.kind, kind);
        if (expected == 0) {
            QVERIFY2(probe.message.startsWith(QLatin1String("ver ")), qPrintable(probe.message));
            QVERIFY2(ids.message.startsWith(QLatin1String("ver ")), qPrintable(ids.message));
        }
    }

    // One number drives both the text and the rate limit pass. Reasons 1, 3 and 4 carry a pass of
    // 10, 5 and 15; the others give 0, and numbers outside 0 to 5 behave like reason 0.
    void reasonTexts_data()
    {
        QTest::addColumn<int>("reason");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("pass");
        QTest::newRow("none") << 0 << "None" << 0;
        QTest::newRow("local data not found") << 1 << "LocalDataNotFound" << 10;
        QTest::newRow("version changed") << 2 << "VersionChanged" << 0;
        QTest::newRow("filters changed") << 3 << "FitersChanged" << 5;
        QTest::newRow("message driven") << 4 << "MessageDriven" << 15;
        QTest::newRow("expired") << 5 << "Expired" << 0;
        QTest::newRow("out of range") << 6 << "None" << 0;
        QTest::newRow("negative") << -1 << "None" << 0;
    }
    void reasonTexts()
    {
        QFETCH(int, reason);
        QTEST(requestReasonText(reason), "text");
        QTEST(rateLimitPassFor(reason), "pass");
    }

    void updateKindTexts_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("text");
        QTest::newRow("full") << 0 << "Full";
        QTest::newRow("diff") << 1 << "Diff";
        QTest::newRow("supplementary full") << 2 << "SupFull";
        QTest::newRow("not chosen") << 3 << "Unknown";
        QTest::newRow("other") << 42 << "Unknown";
    }
    void updateKindTexts()
    {
        QFETCH(int, kind);
        QTEST(updateKindText(kind), "text");
    }

    void idsHeadersAddToCommonHeaders()
    {
        const QVariantMap headers = idsHeaders(15);
        QCOMPARE(headers.value("Content-Type").toString(),
                 QStringLiteral("application/octet-stream"));
        QCOMPARE(headers.value("X-Ratelimit-Pass").userType(), int(QMetaType::Int));
        QCOMPARE(headers.value("X-Ratelimit-Pass").toInt(), 15);
        QCOMPARE(headers.value("Client-Ver").toString(), QStringLiteral("2.0.0"));
    }

    void emptyFiltersStillMakeABody()
    {
        QByteArray plain;
        // The body is encrypted, so it is decrypted with the default key and IV before its text
        // can be compared; a failed decryption ends the test here.
        QVERIFY(aesCbcDecrypt(idsRequestBody(QVariantMap()),
                              QString::fromLatin1(kpellix_service_defaults::kCipherKey),
                              QString::fromLatin1(kpellix_service_defaults::kCipherIv), plain));
        // An empty map still writes the filters member instead of leaving it out.
        QCOMPARE(plain, QByteArray(R"({"filters":{}})"));
    }

    void etag_data()
    {
        const QByteArray body("payload");
        const QString digest =
            QString::fromLatin1(QCryptographicHash::hash(body, QCryptographicHash::Md5).toHex());
        QTest::addColumn<QVariantMap>("headers");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("message");
        // The map keys differ in case and so are two entries. Both count as etag headers, and the
        // upper-case digest matches as well.
        QTest::newRow("two matching")
            << QVariantMap{{"ETag", digest}, {"etag", digest.toUpper()}} << 0 << QString();
        // The map sorts "ETag" before "etag", so the good value comes first; it must not end the
        // check, and the message quotes the one that failed.
        QTest::newRow("second differs")
            << QVariantMap{{"ETag", digest}, {"etag", "1"}} << int(KRequestError::EtagError)
            << QStringLiteral("etag not matched; expected: 1; actual: %1").arg(digest);
        QTest::newRow("other headers only")
            << QVariantMap{{"E-Tag", digest}} << int(KRequestError::EtagError) << "etag not found";
        // An empty value counts as a found header that does not match, not as a missing one.
        QTest::newRow("empty value")
            << QVariantMap{{"ETag", ""}} << int(KRequestError::EtagError)
            << QStringLiteral("etag not matched; expected: ; actual: %1").arg(digest);
    }
    void etag()
    {
        QFETCH(QVariantMap, headers);
        int kind = 0;
        QString message;
        checkEtag(headers, QByteArray("payload"), kind, message);
        QTEST(kind, "kind");
        QTEST(message, "message");
    }

    void retryAfter_data()
    {
        QTest::addColumn<QVariantMap>("headers");
        QTest::addColumn<int>("ms");
        QTest::newRow("absent") << QVariantMap() << 0;
        QTest::newRow("five seconds") << QVariantMap{{"X-Retry-After", "5"}} << 5000;
        QTest::newRow("not a number") << QVariantMap{{"X-Retry-After", "soon"}} << 0;
        QTest::newRow("fraction") << QVariantMap{{"X-Retry-After", "1.5"}} << 0;
        // Seconds become milliseconds in an int: 2147483 * 1000 = 2147483000 stays just below the
        // limit of 2147483647.
        QTest::newRow("just fits") << QVariantMap{{"X-Retry-After", "2147483"}} << 2147483000;
        // 4294968 * 1000 is 2^32 + 704, which 32-bit arithmetic would turn into a wait of 704 ms;
        // the result is held at the largest int instead.
        QTest::newRow("would wrap") << QVariantMap{{"X-Retry-After", "4294968"}} << 2147483647;
        // Here the seconds themselves do not fit 64 bits, so the text counts as unreadable and
        // gives 0, not the largest wait.
        QTest::newRow("beyond 64 bits")
            << QVariantMap{{"X-Retry-After", "99999999999999999999"}} << 0;
        QTest::newRow("other case is another header") << QVariantMap{{"x-retry-after", "5"}} << 0;
    }
    void retryAfter()
    {
        QFETCH(QVariantMap, headers);
        QTEST(retryAfterMs(headers), "ms");
        // The body {} is one that parseBody refuses, yet the delay from the headers must still
        // reach the response.
        QTEST(parseIdsResponse(headers, QByteArray("{}")).retryAfterMs, "ms");
    }

    void emptyObjectIsCorrupted()
    {
        int kind = 0;
        QString message;
        // {} is valid JSON, but an object without members is reported as corrupted, just like text
        // that cannot be used.
        QVERIFY(parseBody("{}", kind, message).isEmpty());
        QCOMPARE(kind, int(KRequestError::BodyCorrupted));
        QCOMPARE(message, QStringLiteral("repsonse body corrupted"));
    }
};

KPELLIX_HOST_TEST_MAIN(TestKWireProtocol)
#include "tst_kwireprotocol.moc"
