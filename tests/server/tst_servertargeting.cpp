// kpellix-server as a process: which ids the ids endpoint answers for a table of
// filter sets, and the rate limit (429, X-Retry-After, X-Ratelimit-Pass).
#include "servertestsupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

using namespace servertest;

namespace {

// Rules over numbers, presence and negations, on a project of its own.
const QByteArray kRuleProject = R"({"modules": {
  "1": {"value": "a", "target": {"attr": "version", "gte": 5}},
  "2": {"value": "b", "target": {"attr": "build", "lt": 100}},
  "3": {"value": "c", "target": {"attr": "flag", "exists": true}},
  "4": {"value": "d", "target": {"attr": "channel", "not_in": ["beta", "dev"]}},
  "5": {"value": "e", "target": {"attr": "channel", "ne": "beta"}},
  "6": {"value": "f", "target": {"all": [{"attr": "version", "gt": 2}, {"attr": "version", "lte": 7}]}}
}})";

}  // namespace

// One server process and one data directory serve all tests of the class. Qt Test runs the slots
// in the order declared here, and rateLimit has to stay last: it cuts the capacity to 3 tokens,
// while the table of ids asks seven times for project 60 alone.
class TestServerTargeting : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void ids_data();
    void ids();
    void rateLimit();

private:
    // A negative pass sends no X-Ratelimit-Pass header at all; 0 sends the header with the value
    // 0.
    Reply askIds(qint64 projectId, const QJsonObject& filters, int pass = -1);

    // Declared before m_server, so it is destroyed after it and the directory outlives the process
    // object that uses it.
    QTemporaryDir m_data;
    ServerProcess m_server;
};

void TestServerTargeting::initTestCase()
{
    QVERIFY(copySample(m_data.path()));
    QVERIFY(
        m_server.start(m_data.path(), {QStringLiteral("--rate-capacity"), QStringLiteral("1000")}));
    // Needs the running server, whose admin port it uses. The result 1 is the first version of
    // project 62, which ids() later expects as "ver".
    QCOMPARE(adminPublish(m_server.adminPort(), 62, kRuleProject), qint64(1));
}

Reply TestServerTargeting::askIds(qint64 projectId, const QJsonObject& filters, int pass)
{
    auto headers = clientHeaders();
    headers.insert(QStringLiteral("Content-Type"), QStringLiteral("application/octet-stream"));
    if (pass >= 0)
        headers.insert(QStringLiteral("X-Ratelimit-Pass"), QString::number(pass));
    return post(m_server.port(), idsPath(projectId, 1), idsBody(filters), headers);
}

void TestServerTargeting::ids_data()
{
    QTest::addColumn<qint64>("project");
    QTest::addColumn<QString>("filters");
    QTest::addColumn<QString>("expected");
    QTest::newRow("sample, no filters") << qint64(60) << "{}"
                                        << "1001,1005,2001";
    QTest::newRow("sample, english stable") << qint64(60) << R"({"lang":"en","channel":"stable"})"
                                            << "1001,2001";
    QTest::newRow("sample, german beta") << qint64(60) << R"({"lang":"de","channel":"beta"})"
                                         << "1001,1002,1003,1005,2001";
    QTest::newRow("sample, french dev") << qint64(60) << R"({"lang":"fr","channel":"dev"})"
                                        << "1001,1003,1005,2001,2003";
    QTest::newRow("sample, region with prefix")
        << qint64(60) << R"({"lang":"en","region":"eu-west"})"
        << "1001,2001,2003";
    // The text holds "eu-" but not at its start, and 2003 of the row above is gone.
    QTest::newRow("sample, prefix elsewhere") << qint64(60) << R"({"lang":"en","region":"us-eu-"})"
                                              << "1001,2001";
    QTest::newRow("sample, nested filter value") << qint64(60) << R"({"lang":{"main":"de"}})"
                                                 << "1001,1005,2001";
    // A missing attribute fails the comparisons and the exists rule but meets the negations not_in
    // and ne, so 4 and 5 remain.
    QTest::newRow("rules, no filters") << qint64(62) << "{}"
                                       << "4,5";
    // Version 5 meets gte 5 and lies within the range of rule 6, and build 99 is below 100. The
    // flag is false but present, which is enough for exists; beta rules out 4 and 5.
    QTest::newRow("rules, numbers")
        << qint64(62) << R"({"version":5,"build":99,"flag":false,"channel":"beta"})"
        << "1,2,3,6";
    // The text "8" compares as a number: it passes gte 5 for 1 and fails lte 7 for 6. "abc" is not
    // a number, so 2 does not match.
    QTest::newRow("rules, numbers as text")
        << qint64(62) << R"({"version":"8","build":"abc","channel":"stable"})"
        << "1,4,5";
    // gt 2 excludes 2 itself, so 6 drops out. The value dev is in the list of 4 but is not beta,
    // so 5 stays.
    QTest::newRow("rules, low version") << qint64(62) << R"({"version":2,"channel":"dev"})"
                                        << "5";
}

void TestServerTargeting::ids()
{
    QFETCH(qint64, project);
    QFETCH(QString, filters);
    QFETCH(QString, expected);
    const Reply r = askIds(project, QJsonDocument::fromJson(filters.toUtf8()).object());
    QCOMPARE(r.status, 200);
    QVERIFY(!r.header(QStringLiteral("Trace-Id")).isEmpty());
    const QJsonObject body = r.json();
    // The default -1 keeps a missing code from reading as the expected 0.
    QCOMPARE(body.value(QStringLiteral("code")).toInt(-1), 0);
    const QJsonObject data = body.value(QStringLiteral("data")).toObject();
    QCOMPARE(data.value(QStringLiteral("ver")).toInt(), project == 60 ? 3 : 1);
    QStringList ids;
    for (const QJsonValue& v : data.value(QStringLiteral("ids")).toArray()) {
        QVERIFY(v.isDouble());
        ids << QString::number(static_cast<qint64>(v.toDouble()));
    }
    // The joined text checks the order of the ids too, not only which are there.
    QCOMPARE(ids.join(QLatin1Char(',')), expected);
}

void TestServerTargeting::rateLimit()
{
    // Three tokens, one back every 100 s: the burst below cannot refill in between.
    const Reply set = post(m_server.adminPort(), QStringLiteral("/admin/ratelimit"),
                           QByteArray(R"({"capacity":3,"per_sec":0.01})"));
    QCOMPARE(set.status, 200);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(askIds(60, {}).status, 200);
    const Reply limited = askIds(60, {});
    QCOMPARE(limited.status, 429);
    QCOMPARE(limited.json().value(QStringLiteral("code")).toInt(), 429);
    bool ok = false;
    const int retryAfter = limited.header(QStringLiteral("X-Retry-After")).toInt(&ok);
    QVERIFY(ok);
    // An empty bucket needs 1 / 0.01 = 100 s for one token; 99 allows for the little refilled
    // since the burst.
    QVERIFY2(retryAfter >= 99 && retryAfter <= 100, qPrintable(QString::number(retryAfter)));
    QCOMPARE(askIds(60, {}, 0).status, 429);

    // A pass of P lets a request take its token down to a debt of P.
    for (int i = 0; i < 5; ++i)
        QCOMPARE(askIds(60, {}, 5).status, 200);
    // Five passes took the balance from 0 to -5; a sixth would need -6.
    const Reply passExhausted = askIds(60, {}, 5);
    QCOMPARE(passExhausted.status, 429);
    QVERIFY(passExhausted.header(QStringLiteral("X-Retry-After")).toInt() >= 1);
    // A limit of 15 admits the step from -5 to -6, and the next request, with pass 0, is refused
    // while that debt stands.
    QCOMPARE(askIds(60, {}, 15).status, 200);
    QCOMPARE(askIds(60, {}, 0).status, 429);

    // Buckets are per project; the probe is never limited.
    QCOMPARE(askIds(62, {}).status, 200);
    QCOMPARE(get(m_server.port(), probePath(60, 3), clientHeaders()).status, 200);
}

void TestServerTargeting::cleanupTestCase()
{
    QVERIFY2(m_server.stop(), qPrintable(m_server.stderrText().right(4000)));
}

QTEST_GUILESS_MAIN(TestServerTargeting)
#include "tst_servertargeting.moc"
