// The network module as the library loads and drives it, against servers on 127.0.0.1.
#include <khost/hostruntime.h>
#include <khosttestmain.h>
#include "khosttestruntime.h"

#include "knginxprocess.h"
#include "kreplycollector.h"
#include "kwiretestserver.h"
#include "project/knetworkmoduleloader.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QtTest>

#include <atomic>
#include <memory>

namespace {

struct ManagerDeleter
{
    void operator()(INetworkManager* manager) const
    {
        if (manager) {
            manager->release();
        }
    }
};
using ManagerPtr = std::unique_ptr<INetworkManager, ManagerDeleter>;

qint64 sendRequest(INetworkManager* manager, int operation, const QUrl& url,
                   const QVariantMap& headers = {}, const QVariantMap& parameters = {},
                   const QByteArray& body = {})
{
    INetworkRequest* request = manager->createRequest(QString());
    if (!request) {
        return 0;
    }
    request->setOperation(operation);
    request->setUrl(url);
    request->setHeaders(headers);
    request->setParameters(parameters);
    if (!body.isNull()) {
        request->setBody(body, QString());
    }
    return manager->send(request);
}

}  // namespace

class TestKNetmod : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void getCarriesQueryAndHeaders();
    void postCarriesBody();
    void replyKeepsHeaderNamesAndRawBody();
    void http2HeaderNamesAreCanonical();
    void replyBound_data();
    void replyBound();
    void transportErrors_data();
    void transportErrors();
    void silentServerTimesOut();
    void redirectsAreLimitedToHttp_data();
    void redirectsAreLimitedToHttp();
    void destroyedReceiverIsNotCalled();
    void releaseWhileInFlight();
    void receiverDestroyedInsideItsHandler();
    void releaseInsideHandler();
    void httpsNeedsTrustedCertificate();
    void proxyFromHostConfig();
    void loaderFindsModule();
    void loaderWithoutModuleAnswersNull();

private:
    ManagerPtr newManager();
    void setTimeouts(int connectMs, int totalMs);

    KWireTestServer m_server;
    khost::HostConfig m_initialConfig;
};

void TestKNetmod::initTestCase()
{
    // Traffic stays on 127.0.0.1 whatever proxy the environment names.
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        qunsetenv(name);
    }
    khosttest::runtime().setPluginDir(qEnvironmentVariable("KPELLIX_LIB_DIR"));
    m_initialConfig = khosttest::runtime().config();
    QVERIFY(m_server.start());
}

void TestKNetmod::init()
{
    khosttest::runtime().setConfig(m_initialConfig);
    m_server.setReply(KWireReply());
    m_server.clearRequests();
}

void TestKNetmod::cleanup()
{
    m_server.release();
}

ManagerPtr TestKNetmod::newManager()
{
    return ManagerPtr(loadNetworkManager());
}

void TestKNetmod::setTimeouts(int connectMs, int totalMs)
{
    khost::HostConfig config = khosttest::runtime().config();
    config.connectTimeoutMs = connectMs;
    config.timeoutMs = totalMs;
    khosttest::runtime().setConfig(config);
}

void TestKNetmod::getCarriesQueryAndHeaders()
{
    ManagerPtr manager = newManager();
    QVERIFY(manager);
    KReplyCollector collector;
    collector.attach(manager.get());

    const QVariantMap headers{
        {"Client-Type", "zel-pc"}, {"X-Ratelimit-Pass", 15}, {"X-Evil", "a\r\nInjected: yes"}};
    const QVariantMap parameters{{"ver", "-3"}, {"with_i18n", 1u}, {"odd key", "a&b=c d/é"}};
    const qint64 id =
        sendRequest(manager.get(), 2, QUrl(m_server.baseUrl() + "/api/v4/project/42/ver?keep=1"),
                    headers, parameters);
    QVERIFY(id != 0);
    QTRY_COMPARE(collector.count(), 1);
    QCOMPARE(collector.replies().first().requestId, id);
    QCOMPARE(collector.replies().first().error, 0);

    const KWireRecordedRequest request = m_server.requests().value(0);
    QCOMPARE(request.method, QStringLiteral("GET"));
    QCOMPARE(request.path, QStringLiteral("/api/v4/project/42/ver"));
    const QList<QPair<QString, QString>> expectedQuery{
        {"keep", "1"}, {"odd key", "a&b=c d/é"}, {"ver", "-3"}, {"with_i18n", "1"}};
    QCOMPARE(request.query, expectedQuery);
    QCOMPARE(request.headers.value("Client-Type"), QStringLiteral("zel-pc"));
    QCOMPARE(request.headers.value("X-Ratelimit-Pass"), QStringLiteral("15"));
    // A value with a line break is not sent, so it cannot start a header of its own.
    QVERIFY(!request.headers.contains("X-Evil"));
    QVERIFY(!request.headers.contains("Injected"));
    // The module asks for no content coding: bodies arrive as sent.
    QVERIFY(!request.headers.contains("Accept-Encoding"));
}

void TestKNetmod::postCarriesBody()
{
    ManagerPtr manager = newManager();
    QVERIFY(manager);
    KReplyCollector collector;
    collector.attach(manager.get());

    const QByteArray body = QByteArray::fromHex("0001") + "binary" + QByteArray::fromHex("ff00");
    const qint64 id =
        sendRequest(manager.get(), 4, QUrl(m_server.baseUrl() + "/api/v4/project/7/ids"),
                    {{"Content-Type", "application/octet-stream"}}, {{"ver", "5"}}, body);
    QVERIFY(id != 0);
    QTRY_COMPARE(collector.count(), 1);
    const KWireRecordedRequest request = m_server.requests().value(0);
    QCOMPARE(request.method, QStringLiteral("POST"));
    QCOMPARE(request.path, QStringLiteral("/api/v4/project/7/ids"));
    QCOMPARE(request.body, body);
    QCOMPARE(request.headers.value("Content-Type"), QStringLiteral("application/octet-stream"));
    QCOMPARE(request.query.value(0), qMakePair(QStringLiteral("ver"), QStringLiteral("5")));
}

void TestKNetmod::replyKeepsHeaderNamesAndRawBody()
{
    KWireReply reply;
    reply.status = 429;
    reply.headers = {{"Trace-Id", "t-1"},
                     {"X-Retry-After", "5"},
                     {"ETag", "\"ABC\""},
                     {"Content-Encoding", "br"}};
    reply.body = QByteArray("not really brotli \x01\x02", 20);
    m_server.setReply(reply);

    ManagerPtr manager = newManager();
    QVERIFY(manager);
    KReplyCollector collector;
    collector.attach(manager.get());
    const qint64 id = sendRequest(manager.get(), 2, QUrl(m_server.baseUrl() + "/x"));
    QTRY_COMPARE(collector.count(), 1);
    const KCollectedReply got = collector.replies().first();
    QCOMPARE(got.requestId, id);
    QCOMPARE(got.error, 0);
    QCOMPARE(got.statusCode, 429);
    QCOMPARE(got.headers.value("Trace-Id").toString(), QStringLiteral("t-1"));
    QCOMPARE(got.headers.value("X-Retry-After").toString(), QStringLiteral("5"));
    QCOMPARE(got.headers.value("ETag").toString(), QStringLiteral("\"ABC\""));
    QCOMPARE(got.body, reply.body);
    QCOMPARE(got.remoteAddress, QHostAddress(QHostAddress::LocalHost));
}

void TestKNetmod::transportErrors_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<int>("operation");

    QTest::newRow("closed port") << QStringLiteral("http://127.0.0.1:%1/x").arg(closedLocalPort())
                                 << 2;
    QTest::newRow("file scheme") << QStringLiteral("file://%1")
                                        .arg(QFile::decodeName(qgetenv("KPELLIX_SOURCE_DIR")) +
                                             "/CMakeLists.txt")
                                 << 2;
    QTest::newRow("ftp scheme") << QStringLiteral("ftp://127.0.0.1:%1/x").arg(m_server.port()) << 2;
    QTest::newRow("unknown operation") << m_server.baseUrl() + "/x" << 99;
    QTest::newRow("empty url") << QString() << 2;
    // libcurl would guess http://127.0.0.1:<port>/x for these and send them.
    QTest::newRow("no scheme") << QStringLiteral("127.0.0.1:%1/x").arg(m_server.port()) << 2;
    QTest::newRow("relative path") << QStringLiteral("api/v4/project/60/ver") << 2;
}

void TestKNetmod::transportErrors()
{
    QFETCH(QString, url);
    QFETCH(int, operation);
    ManagerPtr manager = newManager();
    QVERIFY(manager);
    KReplyCollector collector;
    collector.attach(manager.get());
    const qint64 id = sendRequest(manager.get(), operation, QUrl(url));
    QVERIFY(id != 0);
    QTRY_COMPARE(collector.count(), 1);
    const KCollectedReply got = collector.replies().first();
    QCOMPARE(got.requestId, id);
    QVERIFY(got.error != 0);
    QVERIFY(got.body.isEmpty());
    QCOMPARE(m_server.requestCount(), 0);
}

void TestKNetmod::silentServerTimesOut()
{
    KSilentListener silent;
    QVERIFY(silent.port() > 0);
    setTimeouts(500, 500);
    ManagerPtr manager = newManager();
    QVERIFY(manager);
    KReplyCollector collector;
    collector.attach(manager.get());
    const qint64 id = sendRequest(manager.get(), 2,
                                  QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(silent.port())));
    QTRY_COMPARE_WITH_TIMEOUT(collector.count(), 1, 10000);
    QCOMPARE(collector.replies().first().requestId, id);
    QCOMPARE(collector.replies().first().error, 28);  // CURLE_OPERATION_TIMEDOUT
}

void TestKNetmod::redirectsAreLimitedToHttp_data()
{
    QTest::addColumn<QString>("location");
    QTest::addColumn<bool>("followed");

    QTest::newRow("http target") << QStringLiteral("/target") << true;
    QTest::newRow("file target") << QStringLiteral("file:///etc/hostname") << false;
    QTest::newRow("endless loop") << QStringLiteral("/loop") << false;
}

void TestKNetmod::redirectsAreLimitedToHttp()
{
    QFETCH(QString, location);
    QFETCH(bool, followed);

    KWireReply redirect;
    redirect.status = 302;
    redirect.headers = {{"Location", location}};
    m_server.setReply(QStringLiteral("/start"), redirect);
    KWireReply loop;
    loop.status = 302;
    loop.headers = {{"Location", "/loop"}};
    m_server.setReply(QStringLiteral("/loop"), loop);
    KWireReply target;
    target.body = "arrived";
    target.headers = {{"Trace-Id", "after-redirect"}};
    m_server.setReply(QStringLiteral("/target"), target);

    ManagerPtr manager = newManager();
    QVERIFY(manager);
    KReplyCollector collector;
    collector.attach(manager.get());
    sendRequest(manager.get(), 2, QUrl(m_server.baseUrl() + "/start"));
    QTRY_COMPARE(collector.count(), 1);
    const KCollectedReply got = collector.replies().first();
    if (followed) {
        QCOMPARE(got.error, 0);
        QCOMPARE(got.statusCode, 200);
        QCOMPARE(got.body, QByteArray("arrived"));
        // Only the final response's headers are reported.
        QCOMPARE(got.headers.value("Trace-Id").toString(), QStringLiteral("after-redirect"));
        QVERIFY(!got.headers.contains("Location"));
    } else {
        QVERIFY(got.error != 0);
        QVERIFY(!got.body.contains("arrived"));
    }
    if (location == QLatin1String("/loop")) {
        // The first request plus at most five redirects.
        QCOMPARE(m_server.requestCount(), 6);
    }
}

void TestKNetmod::destroyedReceiverIsNotCalled()
{
    ManagerPtr manager = newManager();
    QVERIFY(manager);
    KReplyCollector witness;
    witness.attach(manager.get());
    std::atomic<int> calls{0};
    auto* doomed = new QObject;
    manager->setReplyHandler(doomed, [&calls](INetworkReply*) { ++calls; });
    sendRequest(manager.get(), 2, QUrl(m_server.baseUrl() + "/a"));
    QTRY_COMPARE(witness.count(), 1);
    QCOMPARE(calls.load(), 1);

    delete doomed;
    sendRequest(manager.get(), 2, QUrl(m_server.baseUrl() + "/b"));
    QTRY_COMPARE(witness.count(), 2);
    QCOMPARE(calls.load(), 1);
}

void TestKNetmod::releaseWhileInFlight()
{
    KWireReply held;
    held.hold = true;
    m_server.setReply(held);

    INetworkManager* manager = loadNetworkManager();
    QVERIFY(manager);
    std::atomic<int> calls{0};
    auto receiver = std::make_unique<QObject>();
    manager->setReplyHandler(receiver.get(), [&calls](INetworkReply*) { ++calls; });
    for (int i = 0; i < 3; ++i) {
        QVERIFY(sendRequest(manager, 2, QUrl(m_server.baseUrl() + "/slow")) != 0);
    }
    QTRY_COMPARE(m_server.heldCount(), 3);
    manager->release();
    receiver.reset();
    m_server.release();
    QTRY_COMPARE(m_server.heldCount(), 0);
    QCOMPARE(calls.load(), 0);
}

void TestKNetmod::receiverDestroyedInsideItsHandler()
{
    ManagerPtr manager = newManager();
    QVERIFY(manager);
    KReplyCollector witness;
    witness.attach(manager.get());
    std::atomic<int> calls{0};
    QObject* self = new QObject;
    manager->setReplyHandler(self, [&calls, self](INetworkReply*) {
        ++calls;
        delete self;
    });
    sendRequest(manager.get(), 2, QUrl(m_server.baseUrl() + "/a"));
    QTRY_COMPARE(witness.count(), 1);
    sendRequest(manager.get(), 2, QUrl(m_server.baseUrl() + "/b"));
    QTRY_COMPARE(witness.count(), 2);
    QCOMPARE(calls.load(), 1);
}

void TestKNetmod::releaseInsideHandler()
{
    // The last owner may let go of the manager from a reply handler, on the module's
    // own thread: the manager then winds down and frees itself once the call returns.
    INetworkManager* manager = loadNetworkManager();
    QVERIFY(manager);
    std::atomic<int> calls{0};
    QObject receiver;
    manager->setReplyHandler(&receiver, [&calls, manager](INetworkReply*) {
        if (++calls == 1) {
            manager->release();
        }
    });
    sendRequest(manager, 2, QUrl(m_server.baseUrl() + "/first"));
    QTRY_COMPARE(calls.load(), 1);
    QCOMPARE(m_server.requestCount(), 1);
}

void TestKNetmod::http2HeaderNamesAreCanonical()
{
    // HTTP/1.1 keeps every name as the server wrote it, lower case included.
    KWireReply lower;
    lower.headers = {{"trace-id", "t-11"}, {"X-Retry-After", "7"}};
    m_server.setReply(lower);
    {
        ManagerPtr manager = newManager();
        QVERIFY(manager);
        KReplyCollector collector;
        collector.attach(manager.get());
        sendRequest(manager.get(), 2, QUrl(m_server.baseUrl() + "/lower"));
        QTRY_COMPARE(collector.count(), 1);
        const QVariantMap headers = collector.replies().first().headers;
        QCOMPARE(headers.value("trace-id").toString(), QStringLiteral("t-11"));
        QVERIFY(!headers.contains("Trace-Id"));
        QCOMPARE(headers.value("X-Retry-After").toString(), QStringLiteral("7"));
    }

    // HTTP/2 sends every name in lower case; the module hands them on in canonical case.
    if (KNginxProcess::binary().isEmpty()) {
        QSKIP("nginx is not installed (scripts/install-deps.sh installs it)");
    }
    KNginxProcess nginx;
    nginx.addServerSnippet(
        QStringLiteral("location = /limited {\n"
                       "  add_header Trace-Id t-2 always;\n"
                       "  add_header X-Retry-After 5 always;\n"
                       "  add_header x-MiXeD-cAsE v always;\n"
                       "  return 429 '{}';\n"
                       "}\n"));
    QVERIFY2(nginx.start(), qPrintable(nginx.errorText()));
    khost::HostConfig config = khosttest::runtime().config();
    config.caFile = nginx.caFile();
    khosttest::runtime().setConfig(config);
    ManagerPtr manager = newManager();
    QVERIFY(manager);
    KReplyCollector collector;
    collector.attach(manager.get());
    sendRequest(manager.get(), 2, QUrl(nginx.baseUrl() + "/limited"));
    QTRY_COMPARE(collector.count(), 1);
    const KCollectedReply got = collector.replies().first();
    QCOMPARE(got.error, 0);
    QCOMPARE(got.statusCode, 429);
    QCOMPARE(got.headers.value("Trace-Id").toString(), QStringLiteral("t-2"));
    QCOMPARE(got.headers.value("X-Retry-After").toString(), QStringLiteral("5"));
    QCOMPARE(got.headers.value("X-Mixed-Case").toString(), QStringLiteral("v"));
    QVERIFY2(got.headers.contains("Content-Type"), qPrintable(got.headers.keys().join(',')));
    for (const QString& name : got.headers.keys()) {
        QVERIFY2(name.at(0).isUpper(), qPrintable(name));
    }
}

void TestKNetmod::replyBound_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("bodySize");
    QTest::addColumn<int>("error");
    QTest::newRow("exactly the bound") << QStringLiteral("/body") << 1000 << 0;
    QTest::newRow("one byte over") << QStringLiteral("/body") << 1001 << 63;
    QTest::newRow("redirect target at the bound") << QStringLiteral("/moved") << 1000 << 0;
    QTest::newRow("redirect target one byte over") << QStringLiteral("/moved") << 1001 << 63;
}

void TestKNetmod::replyBound()
{
    QFETCH(QString, path);
    QFETCH(int, bodySize);
    QFETCH(int, error);
    khost::HostConfig config = khosttest::runtime().config();
    config.maxReplyBytes = 1000;
    khosttest::runtime().setConfig(config);
    KWireReply body;
    body.body = QByteArray(bodySize, 'x');
    m_server.setReply(QStringLiteral("/body"), body);
    KWireReply moved;
    moved.status = 302;
    moved.headers = {{"Location", "/body"}};
    m_server.setReply(QStringLiteral("/moved"), moved);

    ManagerPtr manager = newManager();
    QVERIFY(manager);
    KReplyCollector collector;
    collector.attach(manager.get());
    sendRequest(manager.get(), 2, QUrl(m_server.baseUrl() + path));
    QTRY_COMPARE(collector.count(), 1);
    const KCollectedReply got = collector.replies().first();
    QCOMPARE(got.error, error);
    QCOMPARE(got.body, error == 0 ? body.body : QByteArray());
}

void TestKNetmod::httpsNeedsTrustedCertificate()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString cert = dir.filePath("cert.pem");
    const QString key = dir.filePath("key.pem");
    QProcess openssl;
    openssl.start("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                              "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                              "subjectAltName=IP:127.0.0.1"});
    QVERIFY(openssl.waitForFinished(30000));
    QCOMPARE(openssl.exitCode(), 0);

    KWireTestServer https(cert, key);
    QVERIFY(https.start());
    KWireReply reply;
    reply.body = "secret";
    https.setReply(reply);

    {
        ManagerPtr manager = newManager();
        QVERIFY(manager);
        KReplyCollector collector;
        collector.attach(manager.get());
        sendRequest(manager.get(), 2, QUrl(https.baseUrl() + "/x"));
        QTRY_COMPARE(collector.count(), 1);
        QCOMPARE(collector.replies().first().error, 60);  // CURLE_PEER_FAILED_VERIFICATION
        QVERIFY(collector.replies().first().body.isEmpty());
    }

    khost::HostConfig config = khosttest::runtime().config();
    config.caFile = cert;
    khosttest::runtime().setConfig(config);
    {
        ManagerPtr manager = newManager();
        QVERIFY(manager);
        KReplyCollector collector;
        collector.attach(manager.get());
        sendRequest(manager.get(), 2, QUrl(https.baseUrl() + "/x"));
        QTRY_COMPARE(collector.count(), 1);
        QCOMPARE(collector.replies().first().error, 0);
        QCOMPARE(collector.replies().first().body, QByteArray("secret"));
    }
    https.stop();
}

void TestKNetmod::proxyFromHostConfig()
{
    // The test server stands in for the proxy: the request for a host that listens
    // nowhere reaches it, in absolute form, with the configured credentials.
    khost::HostConfig config = khosttest::runtime().config();
    config.proxy = QStringLiteral("http://user:s3cret@127.0.0.1:%1").arg(m_server.port());
    khosttest::runtime().setConfig(config);

    ManagerPtr manager = newManager();
    QVERIFY(manager);
    KReplyCollector collector;
    collector.attach(manager.get());
    const int nowhere = closedLocalPort();
    sendRequest(manager.get(), 2, QUrl(QStringLiteral("http://127.0.0.1:%1/via").arg(nowhere)));
    QTRY_COMPARE(collector.count(), 1);
    QCOMPARE(collector.replies().first().error, 0);
    QCOMPARE(m_server.requestCount(), 1);
    const KWireRecordedRequest request = m_server.requests().first();
    QCOMPARE(request.headers.value("Proxy-Authorization"),
             QStringLiteral("Basic ") + QString::fromLatin1(QByteArray("user:s3cret").toBase64()));
    QCOMPARE(request.headers.value("Host"), QStringLiteral("127.0.0.1:%1").arg(nowhere));
}

void TestKNetmod::loaderFindsModule()
{
    QSharedPointer<INetworkManager> manager = createSharedNetworkManager();
    QVERIFY(manager);
    KReplyCollector collector;
    collector.attach(manager.data());
    sendRequest(manager.data(), 2, QUrl(m_server.baseUrl() + "/loaded"));
    QTRY_COMPARE(collector.count(), 1);
    QCOMPARE(collector.replies().first().statusCode, 200);
}

void TestKNetmod::loaderWithoutModuleAnswersNull()
{
    QTemporaryDir empty;
    QVERIFY(empty.isValid());
    khosttest::runtime().setPluginDir(empty.path());
    QFile log(khosttest::runtime().logFile());
    const qint64 logSizeBefore = log.exists() ? log.size() : 0;

    QVERIFY(loadNetworkManager() == nullptr);
    QVERIFY(createSharedNetworkManager().isNull());

    QCOMPARE(log.exists() ? log.size() : 0, logSizeBefore);
    khosttest::runtime().setPluginDir(qEnvironmentVariable("KPELLIX_LIB_DIR"));
}

KPELLIX_HOST_TEST_MAIN(TestKNetmod)
#include "tst_knetmod.moc"
