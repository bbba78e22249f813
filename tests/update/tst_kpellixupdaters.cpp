// The three updaters over the real network module against a server on 127.0.0.1: what
// each request carries, how each reply becomes a record, and how replies are matched.
#include <khost/hostruntime.h>
#include <khosttestmain.h>
#include "khosttestruntime.h"

#include "base/kthreadpoolaccess.h"
#include "kwirefakes.h"
#include "kwiretestserver.h"
#include "project/knetworkmoduleloader.h"
#include "protocol/kpayloadcodec.h"
#include "protocol/krequesterror.h"
#include "update/kpellixconfigupdater.h"
#include "update/kpellixidsupdater.h"
#include "update/kpellixupdateexplorer.h"

#include <kpellix_servervalues.h>

#include <brotli/encode.h>

#include <atomic>
#include <limits>
#include <mutex>

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QtTest>

#include <applib/kthreadpool.h>

using Query = QList<QPair<QString, QString>>;
using Headers = QList<QPair<QString, QString>>;
// Lets Headers be a column type in the data tables. The macro needs the alias, because the comma
// inside the pair type would split its argument in two.
Q_DECLARE_METATYPE(Headers)

namespace {

// Collects one updater's emissions as they happen, on whichever thread emits. Direct
// delivery keeps Qt's event queue (whose locks ThreadSanitizer cannot see) out of the
// picture; the mutex orders the emitting thread against the test's reads.
template <typename Response>
class Received
{
public:
    // Both lists grow under one lock, so a test that has seen count() reach n finds n flags and n
    // records.
    void add(bool ok, const Response& response)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_success.append(ok);
        m_responses.append(response);
    }
    // Polled from the test thread by QTRY_COMPARE while the emission may come from another thread.
    int count() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_success.size();
    }
    QList<bool> success() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_success;
    }
    // Returns a copy made under the lock, so the caller can read it while further emissions
    // arrive.
    QList<Response> responses() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_responses;
    }

private:
    // Mutable, because the const readers must lock it too.
    mutable std::mutex m_mutex;
    QList<bool> m_success;
    QList<Response> m_responses;
};

// Builds a config body as the service would send it: the JSON is compressed with Brotli first and
// the result is encrypted with AES-CBC under the service's default key and IV.
// KPellixConfigUpdater has to undo the two steps in reverse order.
QByteArray encodePayload(const QByteArray& json)
{
    // Sized for the worst case, because the compressed length is not known beforehand.
    QByteArray compressed(int(BrotliEncoderMaxCompressedSize(size_t(json.size()))),
                          Qt::Uninitialized);
    // In and out: it goes in as the room in the buffer and comes back as the number of bytes
    // written.
    size_t size = size_t(compressed.size());
    BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, size_t(json.size()),
                          reinterpret_cast<const uint8_t*>(json.constData()), &size,
                          reinterpret_cast<uint8_t*>(compressed.data()));
    // Cuts the unused, uninitialized tail, which would otherwise be encrypted as part of the
    // payload.
    compressed.resize(int(size));
    QByteArray encrypted;
    aesCbcEncrypt(compressed, QString::fromLatin1(kpellix_service_defaults::kCipherKey),
                  QString::fromLatin1(kpellix_service_defaults::kCipherIv), encrypted);
    return encrypted;
}

// Lower-case hex of the MD5 of the body as it goes over the wire. For a config that means the
// encrypted bytes, not the JSON inside, so the digest is taken after encodePayload().
QString md5Hex(const QByteArray& body)
{
    return QString::fromLatin1(QCryptographicHash::hash(body, QCryptographicHash::Md5).toHex());
}

}  // namespace

// Most slots follow one path: give the server a reply, create an updater, attach a collector, send
// through m_manager, wait for one emission, then compare the record or the request the server
// noted. The slots on reply matching and on failures before sending use KFakeManager where the
// real module cannot be made to behave as needed.
class TestKPellixUpdaters : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    // Qt Test runs init() and cleanup() around every data row, not just around every slot, so rows
    // share neither a manager nor recorded requests.
    void init();
    void cleanup();

    void probeRequestContents();
    void idsRequestContents();
    void downloadRequestContents();
    void probeReplies_data();
    void probeReplies();
    void idsReplies_data();
    void idsReplies();
    void idsOutsideTheRangeAreSkipped_data();
    void idsOutsideTheRangeAreSkipped();
    void configReplies_data();
    void configReplies();
    void transportErrorOnClosedPort();
    void silentServerEndsInNetworkError();
    void failuresBeforeSending();
    void replyMatching_data();
    void replyMatching();
    void updaterDroppedWhileInFlight();
    void managerReleasedWhileInFlight();

private:
    // The reply the server gives to the next request: the row's status, headers and body.
    void serveRow()
    {
        // QFETCH looks columns up by name and type, so a data table whose test calls serveRow()
        // must have "status", "headers" and "body" with exactly these types.
        QFETCH(int, status);
        QFETCH(Headers, headers);
        QFETCH(QByteArray, body);
        KWireReply reply;
        reply.status = status;
        reply.headers = headers;
        reply.body = body;
        m_server.setReply(reply);
    }

    // Response is deduced from the signal as well as from the collector, so a collector for
    // another record type does not compile. The lambda holds the collector by reference: it must
    // still exist whenever the updater emits. Connect before sending, because some failures are
    // emitted inside the send call.
    template <typename Updater, typename Response>
    void collect(Updater* updater, void (Updater::*signal)(bool, Response),
                 Received<Response>& received)
    {
        connect(
            updater, signal, this,
            [&received](bool ok, const Response& response) { received.add(ok, response); },
            Qt::DirectConnection);
    }

    // One server for the whole run; init() puts back its default reply and empties its request
    // list.
    KWireTestServer m_server;
    // The strong reference the tests hold. Updaters are handed weak ones, so resetting this takes
    // the manager away from them.
    QSharedPointer<INetworkManager> m_manager;
};

void TestKPellixUpdaters::initTestCase()
{
    // Traffic stays on 127.0.0.1 whatever proxy the environment names.
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        qunsetenv(name);
    }
    // Set here because init(), which creates the first manager, runs right after this slot.
    khosttest::runtime().setPluginDir(qEnvironmentVariable("KPELLIX_LIB_DIR"));
    // The server must be running before its base URL goes into the domains below. A failure here
    // makes Qt Test skip the test slots.
    QVERIFY(m_server.start());
    // The endpoint templates are formed once per process: the domains must be in place
    // before the first request.
    khosttest::runtime().setDomainUrl(QStringLiteral("office_config_cdn"), m_server.baseUrl());
    khosttest::runtime().setDomainUrl(QStringLiteral("office_config_api"), m_server.baseUrl());
    // Comes back as the Client-Chann header in the request tests.
    khosttest::runtime().setDistribNumber(QStringLiteral("chan-7"));
}

void TestKPellixUpdaters::init()
{
    // The previous row may have left an error status or a held reply behind; without this the next
    // request would get it.
    m_server.setReply(KWireReply());
    m_server.clearRequests();
    // A new manager for every row, since cleanup() drops the old one and
    // managerReleasedWhileInFlight() drops it even earlier.
    m_manager = createSharedNetworkManager();
    QVERIFY(m_manager);
}

void TestKPellixUpdaters::cleanup()
{
    // A test that stopped at a failed check may have left a reply held, so the server lets it go
    // before the manager is dropped.
    m_server.release();
    m_manager.reset();
}

// Looks at the probe from the server's side: the project id belongs in the path, the current
// version in the query, and the client's identity in the headers.
void TestKPellixUpdaters::probeRequestContents()
{
    KWireReply reply;
    // Any answer the explorer accepts would do; this is the shortest one, saying there is no
    // update.
    reply.body = R"({"code":1110})";
    m_server.setReply(reply);
    auto explorer = QSharedPointer<KPellixUpdateExplorer>::create();
    Received<KPellixProbeResponse> received;
    collect(explorer.data(), &KPellixUpdateExplorer::probeResponseReceived, received);

    explorer->explore(KPellixProbeRequest{42, 7}, m_manager.toWeakRef());
    // The answer comes back on other threads, so this polls and processes events until it is
    // there. The server has recorded the request by then, which makes the checks below free of
    // races.
    QTRY_COMPARE(received.count(), 1);
    QVERIFY(received.success().first());

    QCOMPARE(m_server.requestCount(), 1);
    const KWireRecordedRequest request = m_server.requests().first();
    QCOMPARE(request.method, QStringLiteral("GET"));
    QCOMPARE(request.path, QStringLiteral("/api/v4/project/42/ver"));
    // Lists are compared, so order and repeats count as well as values. The names stand in
    // ascending order, as they do in a QVariantMap.
    const Query expected{{"client_type", "Win"},
                         {"skv", QString::fromLatin1(kpellix_service_defaults::kSkv)},
                         {"ver", "7"},
                         {"with_i18n", "1"}};
    QCOMPARE(request.query, expected);
    QCOMPARE(request.headers.value("Client-Type"), QStringLiteral("zel-pc"));
    QCOMPARE(request.headers.value("Client-Chann"), QStringLiteral("chan-7"));
    QCOMPARE(request.headers.value("Client-Ver"), QStringLiteral("2.0.0"));
    QVERIFY(!request.headers.contains("Env-Mode"));
    QVERIFY(request.body.isEmpty());
}

// Looks at the ids request from the server's side, including the body, which has to be decrypted
// before it can be compared.
void TestKPellixUpdaters::idsRequestContents()
{
    KWireReply reply;
    reply.body = R"({"code":0,"data":{"ver":4,"ids":[3]}})";
    m_server.setReply(reply);
    auto updater = QSharedPointer<KPellixIdsUpdater>::create();
    Received<KPellixIdsResponse> received;
    collect(updater.data(), &KPellixIdsUpdater::idsResponseRecevied, received);

    KPellixIdsRequest request;
    // A negative id shows that the sign reaches the path unchanged, as /project/-42/ids.
    request.projectId = -42;
    request.version = 3;
    request.rateLimitPass = 10;
    // A map within a map, a list, a number and a string, to show that nesting and value types
    // survive the way to JSON.
    request.filters = {{"lang", "en"}, {"nested", QVariantMap{{"list", QVariantList{1, "two"}}}}};
    updater->request(request, m_manager.toWeakRef());
    QTRY_COMPARE(received.count(), 1);
    QVERIFY(received.success().first());

    // value(0) gives a default request when nothing was recorded, so the compares below fail
    // cleanly where first() would hit an empty list.
    const KWireRecordedRequest sent = m_server.requests().value(0);
    QCOMPARE(sent.method, QStringLiteral("POST"));
    QCOMPARE(sent.path, QStringLiteral("/api/v4/project/-42/ids"));
    // Unlike the probe, this request has no with_i18n, and the exact list compare would catch it.
    const Query expected{{"client_type", "Win"},
                         {"skv", QString::fromLatin1(kpellix_service_defaults::kSkv)},
                         {"ver", "3"}};
    QCOMPARE(sent.query, expected);
    QCOMPARE(sent.headers.value("Content-Type"), QStringLiteral("application/octet-stream"));
    QCOMPARE(sent.headers.value("X-Ratelimit-Pass"), QStringLiteral("10"));
    QCOMPARE(sent.headers.value("Client-Type"), QStringLiteral("zel-pc"));
    QCOMPARE(sent.headers.value("Client-Chann"), QStringLiteral("chan-7"));
    QCOMPARE(sent.headers.value("Client-Ver"), QStringLiteral("2.0.0"));

    QByteArray plain;
    // Decrypting already gives the JSON text: request bodies are encrypted but not compressed,
    // unlike the config payload from encodePayload().
    QVERIFY(aesCbcDecrypt(sent.body, QString::fromLatin1(kpellix_service_defaults::kCipherKey),
                          QString::fromLatin1(kpellix_service_defaults::kCipherIv), plain));
    // A byte compare, so the JSON must be compact, with its keys in this order, 1 as a number and
    // "two" as a string.
    QCOMPARE(plain, QByteArray(R"({"filters":{"lang":"en","nested":{"list":[1,"two"]}}})"));
}

// A download goes to a URL taken as it stands, so this checks that nothing is added to it.
void TestKPellixUpdaters::downloadRequestContents()
{
    const QByteArray body = encodePayload(R"({"modules":[]})");
    KWireReply reply;
    reply.body = body;
    // The updater refuses a body without a matching ETag, so the digest is needed for the success
    // checked below.
    reply.headers = {{"ETag", md5Hex(body)}};
    m_server.setReply(reply);
    auto updater = QSharedPointer<KPellixConfigUpdater>::create();
    Received<KPellixConfigResponse> received;
    collect(updater.data(), &KPellixConfigUpdater::configResponseRecevied, received);

    // The escaped space has to survive: escaped twice, it would reach the server as a%20b and not
    // as "a b".
    updater->download(QUrl(m_server.baseUrl() + "/cdn/60/full_9.bin?sig=a%20b", QUrl::TolerantMode),
                      m_manager.toWeakRef());
    QTRY_COMPARE(received.count(), 1);
    QVERIFY(received.success().first());

    const KWireRecordedRequest sent = m_server.requests().value(0);
    QCOMPARE(sent.method, QStringLiteral("GET"));
    QCOMPARE(sent.path, QStringLiteral("/cdn/60/full_9.bin"));
    // Equal to the single pair of the URL, so none of the query parameters of the probe and ids
    // requests were appended.
    QCOMPARE(sent.query, (Query{{"sig", "a b"}}));
    QVERIFY(!sent.headers.contains("Client-Type"));
    QVERIFY(!sent.headers.contains("X-Ratelimit-Pass"));
}

void TestKPellixUpdaters::probeReplies_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<Headers>("headers");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("success");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("result");
    QTest::addColumn<quint64>("version");
    QTest::addColumn<QString>("fullUrl");
    QTest::addColumn<QString>("diffUrl");
    QTest::addColumn<QString>("traceId");

    const Headers trace{{"Trace-Id", "tr-9"}};
    QTest::newRow("no update") << 200 << trace << QByteArray(R"({"code":1110})") << true << 0
                               << QString() << 1110 << quint64(0) << QString() << QString()
                               << "tr-9";
    QTest::newRow("update")
        << 200 << trace
        << QByteArray(
               R"({"code":0,"data":{"ver":9,"full_url":"http://f/9","diff_url":"http://d/9"}})")
        << true << 0 << QString() << 0 << quint64(9) << "http://f/9"
        << "http://d/9"
        << "tr-9";
    QTest::newRow("update without diff")
        << 200 << Headers()
        << QByteArray(R"({"code":0,"data":{"ver":9.7,"full_url":"http://f/9"}})") << true << 0
        << QString() << 0 << quint64(9) << "http://f/9" << QString() << QString();
    // Versions are signed 64-bit numbers once stored: one beyond 2^63-1 is refused.
    QTest::newRow("huge ver refused")
        << 200 << Headers() << QByteArray(R"({"code":0,"data":{"ver":1e300,"full_url":"u"}})")
        << false << int(KRequestError::BodyCorrupted) << "ver 1e+300" << 0 << quint64(0)
        << QString() << QString() << QString();
    QTest::newRow("ver 2^64 refused")
        << 200 << Headers()
        << QByteArray(R"({"code":0,"data":{"ver":18446744073709551616,"full_url":"u"}})") << false
        << int(KRequestError::BodyCorrupted) << "ver 18446744073709552000" << 0 << quint64(0)
        << QString() << QString() << QString();
    QTest::newRow("code 5") << 200 << Headers() << QByteArray(R"({"code":5})") << false
                            << int(KRequestError::BodyCorrupted) << "invalid probe result" << 1111
                            << quint64(0) << QString() << QString() << QString();
    QTest::newRow("ver 0") << 200 << Headers()
                           << QByteArray(R"({"code":0,"data":{"ver":0,"full_url":"u"}})") << false
                           << int(KRequestError::BodyCorrupted) << "ver 0" << 0 << quint64(0)
                           << QString() << QString() << QString();
    QTest::newRow("negative ver") << 200 << Headers()
                                  << QByteArray(R"({"code":0,"data":{"ver":-3,"full_url":"u"}})")
                                  << false << int(KRequestError::BodyCorrupted) << "ver 0" << 0
                                  << quint64(0) << QString() << QString() << QString();
    QTest::newRow("no data") << 200 << Headers() << QByteArray(R"({"code":0})") << false
                             << int(KRequestError::BodyCorrupted) << "data" << 0 << quint64(0)
                             << QString() << QString() << QString();
    QTest::newRow("no full_url") << 200 << Headers()
                                 << QByteArray(R"({"code":0,"data":{"ver":2,"diff_url":"d"}})")
                                 << false << int(KRequestError::BodyCorrupted) << "full_url" << 0
                                 << quint64(2) << QString() << "d" << QString();
    QTest::newRow("array body") << 200 << Headers() << QByteArray("[]") << false
                                << int(KRequestError::BodyCorrupted) << "repsonse body corrupted"
                                << 1111 << quint64(0) << QString() << QString() << QString();
    QTest::newRow("null body") << 200 << Headers() << QByteArray("null") << false
                               << int(KRequestError::BodyCorrupted) << "repsonse body corrupted"
                               << 1111 << quint64(0) << QString() << QString() << QString();
    QTest::newRow("http 500") << 500 << trace << QByteArray(R"({"code":1110})") << false
                              << int(KRequestError::HttpError) << "500" << 1111 << quint64(0)
                              << QString() << QString() << QString();
}

// Sends one probe per row and compares every field of the record with the column of the same name.
void TestKPellixUpdaters::probeReplies()
{
    serveRow();

    auto explorer = QSharedPointer<KPellixUpdateExplorer>::create();
    Received<KPellixProbeResponse> received;
    collect(explorer.data(), &KPellixUpdateExplorer::probeResponseReceived, received);
    explorer->explore(KPellixProbeRequest{60, 1}, m_manager.toWeakRef());
    QTRY_COMPARE(received.count(), 1);

    const KPellixProbeResponse response = received.responses().first();
    // QTEST fetches the expected value by column name, so these names must match those in
    // probeReplies_data().
    QTEST(received.success().first(), "success");
    QTEST(response.kind, "kind");
    QTEST(response.message, "message");
    QTEST(response.result, "result");
    QTEST(response.version, "version");
    QTEST(response.fullUrl, "fullUrl");
    QTEST(response.diffUrl, "diffUrl");
    QTEST(response.traceId, "traceId");
    // Whatever the outcome, the answering address is reported.
    QCOMPARE(response.remoteAddress, QStringLiteral("127.0.0.1"));
}

void TestKPellixUpdaters::idsReplies_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<Headers>("headers");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("success");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("result");
    QTest::addColumn<qint64>("version");
    QTest::addColumn<QList<qint64>>("ids");
    QTest::addColumn<int>("retryAfterMs");
    QTest::addColumn<QString>("traceId");

    QTest::newRow("ids with zeros")
        << 200 << Headers{{"Trace-Id", "t1"}}
        << QByteArray(R"({"code":0,"data":{"ver":4,"ids":[0,12,12]}})") << true << 0 << QString()
        << 0 << qint64(4) << QList<qint64>{12, 12} << 0 << "t1";
    // Non-numbers are no ids; a fraction, a negative and a too large number are not
    // either (idsOutsideTheRangeAreSkipped).
    QTest::newRow("ids of odd types")
        << 200 << Headers()
        << QByteArray(R"({"code":0,"data":{"ver":4,"ids":["7",3.9,-1,null,1e300,5]}})") << true << 0
        << QString() << 0 << qint64(4) << QList<qint64>{5} << 0 << QString();
    QTest::newRow("code 5") << 200 << Headers() << QByteArray(R"({"code":5})") << false
                            << int(KRequestError::BodyCorrupted) << "invalid ids result" << 1
                            << qint64(0) << QList<qint64>() << 0 << QString();
    QTest::newRow("ver -3") << 200 << Headers()
                            << QByteArray(R"({"code":0,"data":{"ver":-3,"ids":[1]}})") << false
                            << int(KRequestError::BodyCorrupted) << "ver -3" << 0 << qint64(-3)
                            << QList<qint64>() << 0 << QString();
    QTest::newRow("no data") << 200 << Headers() << QByteArray(R"({"code":0,"data":{}})") << false
                             << int(KRequestError::BodyCorrupted) << "data" << 0 << qint64(0)
                             << QList<qint64>() << 0 << QString();
    QTest::newRow("null body") << 200 << Headers() << QByteArray("null") << false
                               << int(KRequestError::BodyCorrupted) << "repsonse body corrupted"
                               << 1 << qint64(0) << QList<qint64>() << 0 << QString();
    QTest::newRow("429 retry 5 s") << 429 << Headers{{"Trace-Id", "rl"}, {"X-Retry-After", "5"}}
                                   << QByteArray() << false << int(KRequestError::HttpError)
                                   << "429" << 1 << qint64(0) << QList<qint64>() << 5000 << "rl";
    QTest::newRow("429 without retry")
        << 429 << Headers() << QByteArray() << false << int(KRequestError::HttpError) << "429" << 1
        << qint64(0) << QList<qint64>() << 0 << QString();
    // 5,000,000 s in 32-bit milliseconds would wrap to a short delay: it saturates.
    QTest::newRow("429 huge retry") << 429 << Headers{{"X-Retry-After", "5000000"}} << QByteArray()
                                    << false << int(KRequestError::HttpError) << "429" << 1
                                    << qint64(0) << QList<qint64>() << 2147483647 << QString();
    QTest::newRow("http 500") << 500 << Headers{{"Trace-Id", "x"}, {"X-Retry-After", "5"}}
                              << QByteArray() << false << int(KRequestError::HttpError) << "500"
                              << 1 << qint64(0) << QList<qint64>() << 0 << QString();
}

void TestKPellixUpdaters::idsReplies()
{
    serveRow();

    auto updater = QSharedPointer<KPellixIdsUpdater>::create();
    Received<KPellixIdsResponse> received;
    collect(updater.data(), &KPellixIdsUpdater::idsResponseRecevied, received);
    KPellixIdsRequest request;
    // Only the project id is set; the answer does not depend on the other members, which keep
    // their defaults.
    request.projectId = 60;
    updater->request(request, m_manager.toWeakRef());
    QTRY_COMPARE(received.count(), 1);

    const KPellixIdsResponse response = received.responses().first();
    QTEST(received.success().first(), "success");
    QTEST(response.kind, "kind");
    QTEST(response.message, "message");
    QTEST(response.result, "result");
    QTEST(response.version, "version");
    QTEST(response.ids, "ids");
    QTEST(response.retryAfterMs, "retryAfterMs");
    QTEST(response.traceId, "traceId");
    // An answer that came over the network must not be marked as a cached one.
    QVERIFY(!response.fromCache);
}

// An id has to be a whole number from 1 to 2^63 - 1. Numbers outside that are dropped with a
// warning each; zero and values that are not numbers are dropped silently.
void TestKPellixUpdaters::idsOutsideTheRangeAreSkipped_data()
{
    QTest::addColumn<QByteArray>("ids");  // the "ids" member of the answer
    QTest::addColumn<QList<qint64>>("expected");
    QTest::addColumn<QStringList>("skipped");  // the values named by warning lines

    const qint64 max63 = std::numeric_limits<qint64>::max();
    // One above the largest qint64. The warning prints it as a double with 17 significant digits,
    // hence 9.2233720368547758e+18.
    QTest::newRow("2^63") << QByteArray("[5,9223372036854775808,6]") << QList<qint64>{5, 6}
                          << QStringList{"9.2233720368547758e+18"};
    QTest::newRow("2^64 and 1e300")
        << QByteArray("[18446744073709551616,7,1e300]") << QList<qint64>{7}
        << QStringList{"1.8446744073709552e+19", "1.0000000000000001e+300"};
    // The second value is the smallest qint64: it fits the type, so the sign is what rules it out.
    QTest::newRow("negative") << QByteArray("[-1,8,-9223372036854775808]") << QList<qint64>{8}
                              << QStringList{"-1", "-9.2233720368547758e+18"};
    // Fractions are skipped and not cut off, so 3.9 does not turn into id 3. The warning shows
    // 3.8999999999999999, the 17-digit form of the nearest double.
    QTest::newRow("fraction") << QByteArray("[3.9,4,0.5]") << QList<qint64>{4}
                              << QStringList{"3.8999999999999999", "0.5"};
    // 9007199254740993 is 2^53 + 1, which a double would round to ...992. Getting it back exactly
    // shows that ids do not pass through a double on the way.
    QTest::newRow("largest id kept exactly")
        << QByteArray("[9223372036854775807,9007199254740993]")
        << QList<qint64>{max63, Q_INT64_C(9007199254740993)} << QStringList();
    // What counts is the value and not the way it is written: 12.0 is whole, so it is id 12.
    QTest::newRow("whole number written with a fraction part")
        << QByteArray("[12.0]") << QList<qint64>{12} << QStringList();
    QTest::newRow("zero and non-numbers: no warning")
        << QByteArray(R"([0,"7",null,true,{},9])") << QList<qint64>{9} << QStringList();
}

void TestKPellixUpdaters::idsOutsideTheRangeAreSkipped()
{
    QFETCH(QByteArray, ids);
    QFETCH(QList<qint64>, expected);
    QFETCH(QStringList, skipped);
    KWireReply reply;
    // The row's text is pasted in as it is. Building the answer with Qt's JSON classes could
    // rewrite the large numbers before the parser sees them.
    reply.body = R"({"code":0,"data":{"ver":4,"ids":)" + ids + "}}";
    m_server.setReply(reply);
    QFile log(khosttest::runtime().logFile());
    // Earlier rows and tests write to the same log, so its present size marks where this row's
    // lines begin. A log that does not exist yet begins at 0.
    const qint64 logStart = log.exists() ? log.size() : 0;

    auto updater = QSharedPointer<KPellixIdsUpdater>::create();
    Received<KPellixIdsResponse> received;
    collect(updater.data(), &KPellixIdsUpdater::idsResponseRecevied, received);
    updater->request(KPellixIdsRequest(), m_manager.toWeakRef());
    QTRY_COMPARE(received.count(), 1);
    // Skipped ids do not spoil the answer: the rest of it still counts as a success.
    QVERIFY(received.success().first());
    QCOMPARE(received.responses().first().ids, expected);

    // Read after the wait above, since the ids must have been parsed before the record with them
    // was emitted.
    QVERIFY(log.open(QIODevice::ReadOnly));
    QVERIFY(log.seek(logStart));
    QStringList warned;
    // Matches the warning by its function name and full wording, and captures the rejected value.
    // The position after the @ may be any number.
    const QRegularExpression line(
        QStringLiteral("parseIdsResponse@\\d+, error: id (\\S+) is not a whole number from 1 "
                       "to 2\\^63 - 1, skipped"));
    for (QRegularExpressionMatchIterator it = line.globalMatch(QString::fromUtf8(log.readAll()));
         it.hasNext();) {
        warned << it.next().captured(1);
    }
    // Compares order and number too, so a missing, doubled or unexpected warning fails the row. An
    // empty list means there must be none.
    QCOMPARE(warned, skipped);
}

// The rows follow the order of the checks: the HTTP status first, then the ETag, then decryption.
// Each failing row is correct up to the check it is meant for.
void TestKPellixUpdaters::configReplies_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<Headers>("headers");
    QTest::addColumn<bool>("success");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("message");

    // The ver of 9 is what configReplies() reads back to prove that the payload was decoded.
    const QByteArray good = encodePayload(R"({"ver":9,"modules":[{"id":1}]})");
    const QString digest = md5Hex(good);
    QTest::newRow("matching etag")
        << 200 << good << Headers{{"ETag", digest}} << true << 0 << QString();
    // The digest is matched regardless of letter case, surrounding quotes and blanks inside them;
    // the header name is in lower case here as well.
    QTest::newRow("etag quoted upper case")
        << 200 << good << Headers{{"etag", QStringLiteral("\" %1 \"").arg(digest.toUpper())}}
        << true << 0 << QString();
    // A body without an ETag is refused even though it would decode.
    QTest::newRow("missing etag") << 200 << good << Headers() << false
                                  << int(KRequestError::EtagError) << "etag not found";
    // The message gives the server's value as "expected", already without its quotes, and the
    // digest computed from the body as "actual".
    QTest::newRow("wrong etag")
        << 200 << good << Headers{{"ETag", "\"00ff\""}} << false << int(KRequestError::EtagError)
        << QStringLiteral("etag not matched; expected: 00ff; actual: %1").arg(digest);
    // 15 bytes, one short of an AES block, so CBC decryption must fail. Its ETag is correct, which
    // gets it past the digest check.
    const QByteArray garbage("0123456789abcde");
    QTest::newRow("not encrypted")
        << 200 << garbage << Headers{{"ETag", md5Hex(garbage)}} << false
        << int(KRequestError::BodyCorrupted) << "config data decrypt failed";
    // Body and ETag are good, so the status alone causes this failure.
    QTest::newRow("http 500") << 500 << good << Headers{{"ETag", digest}} << false
                              << int(KRequestError::HttpError) << "500";
}

void TestKPellixUpdaters::configReplies()
{
    QFETCH(bool, success);
    serveRow();

    auto updater = QSharedPointer<KPellixConfigUpdater>::create();
    Received<KPellixConfigResponse> received;
    collect(updater.data(), &KPellixConfigUpdater::configResponseRecevied, received);
    updater->download(QUrl(m_server.baseUrl() + "/cdn/full.bin"), m_manager.toWeakRef());
    QTRY_COMPARE(received.count(), 1);

    const KPellixConfigResponse response = received.responses().first();
    QCOMPARE(received.success().first(), success);
    QTEST(response.kind, "kind");
    QTEST(response.message, "message");
    QCOMPARE(response.remoteAddress, QStringLiteral("127.0.0.1"));
    // On success the document must hold the decoded JSON; on failure it must be empty, so that no
    // caller can pick up a half-checked config.
    if (success) {
        QCOMPARE(response.data.object().value("ver").toInt(), 9);
    } else {
        QVERIFY(response.data.isEmpty());
    }
}

// With nothing listening on the port, the connection is refused and there is no HTTP status to
// report. The message then holds libcurl's error code as a decimal number.
void TestKPellixUpdaters::transportErrorOnClosedPort()
{
    auto updater = QSharedPointer<KPellixConfigUpdater>::create();
    Received<KPellixConfigResponse> received;
    collect(updater.data(), &KPellixConfigUpdater::configResponseRecevied, received);
    updater->download(QUrl(QStringLiteral("http://127.0.0.1:%1/x").arg(closedLocalPort())),
                      m_manager.toWeakRef());
    QTRY_COMPARE(received.count(), 1);
    QVERIFY(!received.success().first());
    QCOMPARE(received.responses().first().kind, int(KRequestError::NetworkError));
    QCOMPARE(received.responses().first().message, QStringLiteral("7"));  // CURLE_COULDNT_CONNECT
}

// The counterpart to the closed port: the request has a listener to go to but gets no answer, so
// it is the host's timeout that ends it.
void TestKPellixUpdaters::silentServerEndsInNetworkError()
{
    KSilentListener silent;
    QVERIFY(silent.port() > 0);
    // The host configuration is shared by the whole process, so the old one is kept to be put
    // back.
    const khost::HostConfig saved = khosttest::runtime().config();
    khost::HostConfig config = saved;
    // Short enough to keep the test quick, and far below the 10 seconds allowed for the wait.
    config.timeoutMs = 500;
    khosttest::runtime().setConfig(config);

    auto updater = QSharedPointer<KPellixConfigUpdater>::create();
    Received<KPellixConfigResponse> received;
    collect(updater.data(), &KPellixConfigUpdater::configResponseRecevied, received);
    updater->download(QUrl(QStringLiteral("http://127.0.0.1:%1/full").arg(silent.port())),
                      m_manager.toWeakRef());
    // Put back before the checks, because a failed one leaves the function and later tests would
    // run with 500 ms. The request must have taken its timeout by this point.
    khosttest::runtime().setConfig(saved);
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 10000);
    QCOMPARE(received.responses().first().kind, int(KRequestError::NetworkError));
    QCOMPARE(received.responses().first().message,
             QStringLiteral("28"));  // CURLE_OPERATION_TIMEDOUT
}

void TestKPellixUpdaters::failuresBeforeSending()
{
    // Each failure is reported at once, inside the send call, and nothing reaches the
    // network.
    auto config = QSharedPointer<KPellixConfigUpdater>::create();
    Received<KPellixConfigResponse> configReceived;
    collect(config.data(), &KPellixConfigUpdater::configResponseRecevied, configReceived);
    // An absolute http URL with a host, yet invalid because of its port.
    config->download(QUrl(QStringLiteral("http://127.0.0.1:99999/x")), m_manager.toWeakRef());
    // QCOMPARE on purpose: QTRY_COMPARE would wait and so accept a report that came later.
    QCOMPARE(configReceived.count(), 1);
    QCOMPARE(configReceived.responses().last().kind, int(KRequestError::InvalidUrl));
    QCOMPARE(configReceived.responses().last().message, QStringLiteral("invalid url"));

    // An empty weak pointer looks to the updater like a manager that has been destroyed: it gives
    // no strong reference.
    const QWeakPointer<INetworkManager> gone;
    config->download(QUrl(m_server.baseUrl() + "/x"), gone);
    // The same collector goes on counting, so this is the second report, and last() picks it out.
    QCOMPARE(configReceived.count(), 2);
    QCOMPARE(configReceived.responses().last().kind, int(KRequestError::NetmodOperationError));
    QCOMPARE(configReceived.responses().last().message, QStringLiteral("netmod null ptr"));

    auto explorer = QSharedPointer<KPellixUpdateExplorer>::create();
    Received<KPellixProbeResponse> probeReceived;
    collect(explorer.data(), &KPellixUpdateExplorer::probeResponseReceived, probeReceived);
    // The URL is valid here, since the domains point at the running server; what fails is the
    // missing manager.
    explorer->explore(KPellixProbeRequest{60, 0}, gone);
    QCOMPARE(probeReceived.count(), 1);
    QCOMPARE(probeReceived.responses().first().message, QStringLiteral("netmod null ptr"));

    auto ids = QSharedPointer<KPellixIdsUpdater>::create();
    Received<KPellixIdsResponse> idsReceived;
    collect(ids.data(), &KPellixIdsUpdater::idsResponseRecevied, idsReceived);
    ids->request(KPellixIdsRequest(), gone);
    QCOMPARE(idsReceived.count(), 1);
    QCOMPARE(idsReceived.responses().first().message, QStringLiteral("netmod null ptr"));

    auto* fake = new KFakeManager;
    // createRequest() now returns null, so the updater has a manager but no request to fill in.
    fake->failCreate = true;
    QSharedPointer<INetworkManager> fakeManager(fake, [](INetworkManager* m) { m->release(); });
    ids->request(KPellixIdsRequest(), fakeManager.toWeakRef());
    QCOMPARE(idsReceived.count(), 2);
    QCOMPARE(idsReceived.responses().last().kind, int(KRequestError::NetmodOperationError));
    QCOMPARE(idsReceived.responses().last().message, QStringLiteral("request creation failure"));
    // Without a request object the updater must stop before send().
    QCOMPARE(fake->sendCalls, 0);

    // Covers the calls above made with the real manager or with none; the fake has no connection
    // to the server.
    QCOMPARE(m_server.requestCount(), 0);
}

void TestKPellixUpdaters::replyMatching_data()
{
    // The enum is not registered as a metatype, so it travels as an int and is cast back in the
    // test.
    QTest::addColumn<int>("answer");
    QTest::newRow("after send") << int(KFakeManager::Answer::Later);
    QTest::newRow("inside send, same thread") << int(KFakeManager::Answer::InsideSendSameThread);
    QTest::newRow("inside send, other thread") << int(KFakeManager::Answer::InsideSendOtherThread);
}

// An updater learns its request id from the return value of send(). When the answer arrives inside
// send(), it has to keep that reply and match it once the id is known; the three rows must end the
// same way.
void TestKPellixUpdaters::replyMatching()
{
    QFETCH(int, answer);
    auto* fake = new KFakeManager;
    fake->answer = KFakeManager::Answer(answer);
    QSharedPointer<INetworkManager> manager(fake, [](INetworkManager* m) { m->release(); });

    auto explorer = QSharedPointer<KPellixUpdateExplorer>::create();
    Received<KPellixProbeResponse> received;
    collect(explorer.data(), &KPellixUpdateExplorer::probeResponseReceived, received);
    explorer->explore(KPellixProbeRequest{60, 0}, manager.toWeakRef());
    // deliver() skips an empty handler, so without this check a missing handler would show up only
    // as a timeout below.
    QVERIFY(fake->handler);

    // A reply for another request is not this updater's.
    fake->deliver(8);
    // In the other two modes id 7 was already delivered during send(), so delivering it here too
    // would hide a lost early reply.
    if (fake->answer == KFakeManager::Answer::Later) {
        fake->deliver(7);
    }
    QTRY_COMPARE(received.count(), 1);
    QVERIFY(received.success().first());
    // 1110 comes from the fake's default body, which shows that the reply's content arrived and
    // not just the signal.
    QCOMPARE(received.responses().first().result, 1110);

    // The same id once more, and the other one again: nothing.
    fake->deliver(7);
    fake->deliver(8);
    // A matched reply would have posted a pool job whose signal is queued to this
    // thread: let both happen before counting.
    threadPool()->waitForDone();
    QCoreApplication::processEvents();
    // Still one: an id is used up by its first match, and a foreign id has no effect even after
    // that.
    QCOMPARE(received.count(), 1);
}

void TestKPellixUpdaters::updaterDroppedWhileInFlight()
{
    KWireReply held;
    // The server takes the request but keeps its reply until release() is called.
    held.hold = true;
    m_server.setReply(held);

    // Atomic, because the direct connection runs the lambda on whichever thread emits. It is
    // declared outside the block so that it outlives the updater.
    std::atomic<int> emissions{0};
    {
        auto updater = QSharedPointer<KPellixConfigUpdater>::create();
        connect(
            updater.data(), &KPellixConfigUpdater::configResponseRecevied, this,
            [&emissions] { ++emissions; }, Qt::DirectConnection);
        updater->download(QUrl(m_server.baseUrl() + "/full"), m_manager.toWeakRef());
        // Waits until the server holds the request. Dropping the updater earlier could cancel the
        // case under test, as the request might not have gone out yet.
        QTRY_COMPARE(m_server.heldCount(), 1);
    }
    // The reply comes back after its updater is gone; a second request on the same
    // manager shows the module thread carried on.
    m_server.setReply(KWireReply());
    // Lets the held reply go while the manager still has the dropped updater's request open.
    m_server.release();
    auto second = QSharedPointer<KPellixConfigUpdater>::create();
    Received<KPellixConfigResponse> received;
    collect(second.data(), &KPellixConfigUpdater::configResponseRecevied, received);
    second->download(QUrl(m_server.baseUrl() + "/again"), m_manager.toWeakRef());
    QTRY_COMPARE(received.count(), 1);
    // The default reply has no ETag, so this message can only come from an answer that made the
    // whole way through the module.
    QCOMPARE(received.responses().first().message, QStringLiteral("etag not found"));
    // Checked last, after the second answer, to give a stray emission for the first request time
    // to show up.
    QCOMPARE(emissions.load(), 0);
}

// The opposite case to the one before: the updater lives on and the manager goes away under an
// open request.
void TestKPellixUpdaters::managerReleasedWhileInFlight()
{
    KWireReply held;
    held.hold = true;
    m_server.setReply(held);

    auto updater = QSharedPointer<KPellixIdsUpdater>::create();
    Received<KPellixIdsResponse> received;
    collect(updater.data(), &KPellixIdsUpdater::idsResponseRecevied, received);
    updater->request(KPellixIdsRequest(), m_manager.toWeakRef());
    // Makes sure the request is open at the server when the manager is released.
    QTRY_COMPARE(m_server.heldCount(), 1);

    m_manager.reset();  // the deleter releases the manager
    m_server.release();
    // Waits until the server is done with the held reply; only then does the lack of an emission
    // say anything.
    QTRY_COMPARE(m_server.heldCount(), 0);
    // Runs out the pool jobs and then the queued events, so a late emission would be counted
    // below.
    threadPool()->waitForDone();
    QCoreApplication::processEvents();
    QCOMPARE(received.count(), 0);

    // The updater now sees no manager.
    updater->request(KPellixIdsRequest(), QWeakPointer<INetworkManager>());
    // Reported at once, which also shows that the unanswered request has not left the updater
    // blocked.
    QCOMPARE(received.count(), 1);
    QCOMPARE(received.responses().first().message, QStringLiteral("netmod null ptr"));
}

KPELLIX_HOST_TEST_MAIN(TestKPellixUpdaters)
#include "tst_kpellixupdaters.moc"
