// kpellix-server as a process: every fault mode of the admin endpoint does what it
// says, for the number of requests asked, and the push stream announces new versions.
#include "servertestsupport.h"

#include <httplib.h>

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>
#include <mutex>

#include <atomic>
#include <thread>

using namespace servertest;

// Every test talks to one server process on a temporary copy of the sample data. Faults are armed
// through the admin port and observed through the public port, where request() turns an endpoint
// name into a real request. init() clears the faults before each test function and each data row,
// but published versions stay in the shared data. Qt Test runs the slots in declaration order, so
// pushAnnouncesVersions, which adds versions, comes after the tests that read the sample as
// copied.
class TestServerFaults : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void fault_data();
    void fault();
    void faultLastsForCount();
    void badFaultRequests_data();
    void badFaultRequests();
    void pushAnnouncesVersions();

private:
    Reply request(const QString& endpoint);

    // Members are destroyed in reverse order, so the directory outlives the server object that
    // works in it.
    QTemporaryDir m_data;
    ServerProcess m_server;
};

void TestServerFaults::initTestCase()
{
    QVERIFY(copySample(m_data.path()));
    // The rows share one server and fault() sends up to three requests for each, so a rate limit
    // reached midway would show up as wrong statuses. The short rescan interval lets
    // pushAnnouncesVersions see another process's version within QTRY_COMPARE's default five
    // seconds.
    QVERIFY(
        m_server.start(m_data.path(), {QStringLiteral("--rate-capacity"), QStringLiteral("1000"),
                                       QStringLiteral("--rescan-ms"), QStringLiteral("100")}));
}

void TestServerFaults::init()
{
    // A failed check returns from the test at once and may leave its fault armed; without this the
    // next row would run into it.
    QCOMPARE(del(m_server.adminPort(), QStringLiteral("/admin/faults")).status, 200);
}

// Takes the same endpoint names as the fault object, so one string in a data row both arms the
// fault and picks the request that meets it.
Reply TestServerFaults::request(const QString& endpoint)
{
    if (endpoint == QLatin1String("probe"))
        return get(m_server.port(), probePath(60, 1), clientHeaders());
    if (endpoint == QLatin1String("ids"))
        return post(m_server.port(), idsPath(60, 1), idsBody({}), clientHeaders());
    if (endpoint == QLatin1String("full"))
        return get(m_server.port(), QStringLiteral("/download/60/full/3"));
    if (endpoint == QLatin1String("diff"))
        return get(m_server.port(), QStringLiteral("/download/60/diff/1/3"));
    // Any other name means the push stream. fault() asks for it only with a fault armed, since a
    // healthy stream stays open instead of ending like a normal reply.
    return get(m_server.port(), QStringLiteral("/api/v4/push?pids=60"));
}

void TestServerFaults::fault_data()
{
    QTest::addColumn<QString>("endpoint");
    QTest::addColumn<QString>("fault");  // extra members of the fault object
    // Selects the branch in fault() that judges the reply. For status rows the number is part of
    // the word: "status503" expects 503.
    QTest::addColumn<QString>("expect");

    QTest::newRow("probe status") << "probe"
                                  << R"({"mode":"status","status":503})"
                                  << "status503";
    QTest::newRow("ids status") << "ids"
                                << R"({"mode":"status","status":500})"
                                << "status500";
    QTest::newRow("full status") << "full"
                                 << R"({"mode":"status","status":404})"
                                 << "status404";
    QTest::newRow("push status") << "push"
                                 << R"({"mode":"status","status":502})"
                                 << "status502";
    // The 400 ms here and in the diff row are repeated as the lower bound in fault(); change them
    // together.
    QTest::newRow("probe delay") << "probe"
                                 << R"({"mode":"delay","delay_ms":400})"
                                 << "delayed";
    QTest::newRow("diff delay") << "diff"
                                << R"({"mode":"delay","delay_ms":400})"
                                << "delayed";
    QTest::newRow("full wrong etag") << "full"
                                     << R"({"mode":"wrong_etag"})"
                                     << "wrongEtag";
    QTest::newRow("diff wrong etag") << "diff"
                                     << R"({"mode":"wrong_etag"})"
                                     << "wrongEtag";
    // Without keep_bytes half of the body is kept, rounded down: 1001 bytes would become 500.
    QTest::newRow("full truncated to half") << "full"
                                            << R"({"mode":"truncate"})"
                                            << "truncatedHalf";
    QTest::newRow("diff truncated to 32 bytes") << "diff"
                                                << R"({"mode":"truncate","keep_bytes":32})"
                                                << "truncated32";
    // A probe reply is plain JSON, not an encoded payload, so the cut is judged by the JSON parser
    // instead of decodePayload.
    QTest::newRow("probe truncated") << "probe"
                                     << R"({"mode":"truncate"})"
                                     << "notJson";
    QTest::newRow("full corrupted") << "full"
                                    << R"({"mode":"corrupt"})"
                                    << "corrupted";
    QTest::newRow("diff corrupted") << "diff"
                                    << R"({"mode":"corrupt"})"
                                    << "corrupted";
    QTest::newRow("full malformed json") << "full"
                                         << R"({"mode":"malformed_json"})"
                                         << "badDocument";
    QTest::newRow("probe malformed json") << "probe"
                                          << R"({"mode":"malformed_json"})"
                                          << "notJson";
    QTest::newRow("ids malformed json") << "ids"
                                        << R"({"mode":"malformed_json"})"
                                        << "notJson";
    QTest::newRow("probe closed") << "probe"
                                  << R"({"mode":"close"})"
                                  << "noAnswer";
    QTest::newRow("ids closed") << "ids"
                                << R"({"mode":"close"})"
                                << "noAnswer";
    QTest::newRow("full closed") << "full"
                                 << R"({"mode":"close"})"
                                 << "noAnswer";
    QTest::newRow("push closed") << "push"
                                 << R"({"mode":"close"})"
                                 << "noAnswer";
}

void TestServerFaults::fault()
{
    QFETCH(QString, endpoint);
    QFETCH(QString, fault);
    QFETCH(QString, expect);
    // The undisturbed reply has to be fetched before arming, because the fault would otherwise be
    // spent on it. Push has no such baseline, and its rows expect only a status or no answer.
    const Reply normal = endpoint == QLatin1String("push") ? Reply() : request(endpoint);
    QJsonObject armed = QJsonDocument::fromJson(fault.toUtf8()).object();
    // No row sets a count, so each fault is good for a single request.
    armed.insert(QStringLiteral("endpoint"), endpoint);
    QVERIFY(armFault(m_server.adminPort(), armed));

    QElapsedTimer timer;
    // Started after arming, so the time of the admin request cannot help a delay row to pass.
    timer.start();
    const Reply r = request(endpoint);
    const qint64 elapsed = timer.elapsed();
    QString etag = r.header(QStringLiteral("ETag"));
    // The header carries the tag in quotes while md5Hex gives bare digits, so the quotes go before
    // comparing.
    etag.remove(QLatin1Char('"'));
    QJsonObject doc;
    QString stage;

    if (expect.startsWith(QLatin1String("status"))) {
        QCOMPARE(r.status, expect.mid(6).toInt());
        // The error body repeats the HTTP status in its code member.
        QCOMPARE(r.json().value(QStringLiteral("code")).toInt(), expect.mid(6).toInt());
    } else if (expect == QLatin1String("delayed")) {
        QCOMPARE(r.status, 200);
        // Only a lower bound, so a slow machine cannot fail the row.
        QVERIFY2(elapsed >= 400, qPrintable(QString::number(elapsed)));
        QCOMPARE(r.body, normal.body);
    } else if (expect == QLatin1String("wrongEtag")) {
        QCOMPARE(r.status, 200);
        QCOMPARE(r.body, normal.body);
        // A missing tag would also differ from the MD5, so it is ruled out first.
        QVERIFY(!etag.isEmpty());
        QVERIFY(etag != QString::fromLatin1(md5Hex(r.body)));
    } else if (expect == QLatin1String("truncatedHalf") || expect == QLatin1String("truncated32")) {
        QCOMPARE(r.status, 200);
        QCOMPARE(r.body.size(),
                 expect == QLatin1String("truncated32") ? 32 : normal.body.size() / 2);
        QVERIFY(normal.body.startsWith(r.body));
        // The tag is that of the shortened body, so comparing tags does not reveal the cut; only
        // decoding does.
        QCOMPARE(etag, QString::fromLatin1(md5Hex(r.body)));
        QVERIFY(!decodePayload(r.body, doc, stage));
    } else if (expect == QLatin1String("corrupted")) {
        QCOMPARE(r.status, 200);
        // Same length and a matching tag: neither a size check nor a tag check notices this
        // damage, only decodePayload.
        QCOMPARE(r.body.size(), normal.body.size());
        QVERIFY(r.body != normal.body);
        QCOMPARE(etag, QString::fromLatin1(md5Hex(r.body)));
        QVERIFY(!decodePayload(r.body, doc, stage));
    } else if (expect == QLatin1String("badDocument")) {
        QCOMPARE(r.status, 200);
        QCOMPARE(etag, QString::fromLatin1(md5Hex(r.body)));
        QVERIFY(!decodePayload(r.body, doc, stage));
        // The stage tells where decoding stopped. The layers around the document must still open,
        // and only the JSON inside is broken.
        QCOMPARE(stage, QStringLiteral("json"));
    } else if (expect == QLatin1String("notJson")) {
        QCOMPARE(r.status, 200);
        // An empty body would fail to parse too and hide a reply that was never sent.
        QVERIFY(!r.body.isEmpty());
        QJsonParseError error;
        QJsonDocument::fromJson(r.body, &error);
        QVERIFY(error.error != QJsonParseError::NoError);
    } else if (expect == QLatin1String("noAnswer")) {
        QVERIFY(!r.answered);
    } else {
        // Catches a misspelt expectation in the table, which would otherwise pass unchecked.
        QFAIL("unknown expectation");
    }

    // One use only: the next request is normal again.
    if (endpoint != QLatin1String("push")) {
        const Reply after = request(endpoint);
        QCOMPARE(after.status, 200);
        QCOMPARE(after.body, normal.body);
    }
}

void TestServerFaults::faultLastsForCount()
{
    QVERIFY(armFault(m_server.adminPort(),
                     QJsonObject{{QStringLiteral("endpoint"), QStringLiteral("ids")},
                                 {QStringLiteral("mode"), QStringLiteral("status")},
                                 {QStringLiteral("status"), 503},
                                 {QStringLiteral("count"), 2}}));
    // Other endpoints are untouched.
    QCOMPARE(request(QStringLiteral("probe")).status, 200);
    const Reply listed = get(m_server.adminPort(), QStringLiteral("/admin/faults"));
    // One fault with a count of 2 is one entry, and the probe before it used up neither turn. The
    // ids requests then give 503, 503 and 200, and the spent fault leaves the list.
    QCOMPARE(listed.json().value(QStringLiteral("faults")).toArray().size(), 1);
    QCOMPARE(request(QStringLiteral("ids")).status, 503);
    QCOMPARE(request(QStringLiteral("ids")).status, 503);
    QCOMPARE(request(QStringLiteral("ids")).status, 200);
    QCOMPARE(get(m_server.adminPort(), QStringLiteral("/admin/faults"))
                 .json()
                 .value(QStringLiteral("faults"))
                 .toArray()
                 .size(),
             0);
}

void TestServerFaults::badFaultRequests_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("unknown endpoint") << QByteArray(R"({"endpoint":"nope","mode":"close"})");
    QTest::newRow("unknown mode") << QByteArray(R"({"endpoint":"ids","mode":"explode"})");
    // 99 lies just below 100, the lowest HTTP status code.
    QTest::newRow("status out of range")
        << QByteArray(R"({"endpoint":"ids","mode":"status","status":99})");
    QTest::newRow("zero count") << QByteArray(R"({"endpoint":"ids","mode":"close","count":0})");
    // Both words are accepted elsewhere, push with close and truncate with full; it is the pair
    // that is refused.
    QTest::newRow("truncating a stream") << QByteArray(R"({"endpoint":"push","mode":"truncate"})");
    QTest::newRow("not JSON") << QByteArray("close please");
}

void TestServerFaults::badFaultRequests()
{
    QFETCH(QByteArray, body);
    const Reply r = post(m_server.adminPort(), QStringLiteral("/admin/faults"), body);
    QCOMPARE(r.status, 400);
    QVERIFY(!r.json().value(QStringLiteral("msg")).toString().isEmpty());
    // A refused request must leave nothing armed. Most rows name ids, so that is the endpoint to
    // try.
    QCOMPARE(request(QStringLiteral("ids")).status, 200);
}

void TestServerFaults::pushAnnouncesVersions()
{
    StreamReader reader(m_server.port(), QStringLiteral("/api/v4/push?pids=60"));
    // Waits for the subscription before publishing. Lines starting with a colon are comments in an
    // event stream, so this one is not among the events counted below.
    QTRY_VERIFY(reader.text().contains(": subscribed 60\n\n"));
    // A fresh stream is greeted with the current version of its project.
    QTRY_COMPARE(reader.events().size(), 1);

    QFile next(sampleDir() + QStringLiteral("/60/4.json.example"));
    QVERIFY(next.open(QIODevice::ReadOnly));
    const QByteArray source = next.readAll();
    // Published before project 60's version, so a wrongly delivered announcement would upset the
    // event count or the pid check below.
    QCOMPARE(adminPublish(m_server.adminPort(), 63, source),
             qint64(1));  // a project nobody asked for
    QCOMPARE(adminPublish(m_server.adminPort(), 60, source), qint64(4));
    QTRY_COMPARE(reader.events().size(), 2);

    // A version published by another process is noticed and announced as well.
    QProcess publish;
    // Writes into the data directory without using the admin port, so the running server can learn
    // of it only by rescanning.
    publish.start(serverBinary(), {QStringLiteral("publish"), QStringLiteral("--data"),
                                   m_data.path(), QStringLiteral("--project"), QStringLiteral("60"),
                                   sampleDir() + QStringLiteral("/60/2.json")});
    QVERIFY(publish.waitForFinished(20000));
    QCOMPARE(publish.exitCode(), 0);
    QTRY_COMPARE(reader.events().size(), 3);

    const auto events = reader.events();
    QSet<qint64> ids;
    for (int i = 0; i < events.size(); ++i) {
        const QJsonObject envelope = events[i].second;
        QCOMPARE(envelope.value(QStringLiteral("attrs"))
                     .toObject()
                     .value(QStringLiteral("action"))
                     .toString(),
                 QStringLiteral("pellix_cmd"));
        // The envelope's body is itself JSON in a string and needs a second parse.
        const QJsonObject body =
            QJsonDocument::fromJson(envelope.value(QStringLiteral("body")).toString().toUtf8())
                .object();
        QCOMPARE(body.value(QStringLiteral("op")).toInt(), 2);
        const qint64 id = static_cast<qint64>(body.value(QStringLiteral("id")).toDouble());
        QCOMPARE(id, events[i].first);
        ids.insert(id);
        const QJsonObject data = body.value(QStringLiteral("data")).toObject();
        QCOMPARE(data.value(QStringLiteral("pid")).toInt(), 60);
        // The greeting carries version 3, the admin publish made 4 and the other process 5, in
        // that order.
        QCOMPARE(data.value(QStringLiteral("ver")).toInt(), 3 + i);
    }
    // The set drops duplicates, so three entries mean three different ids.
    QCOMPARE(ids.size(), 3);

    // A stream resumed after the second message gets the third one again, and nothing of
    // project 63, whose only announcement came before.
    StreamReader resumed(m_server.port(), QStringLiteral("/api/v4/push?pids=60,63"),
                         events.at(1).first);
    QTRY_COMPARE(resumed.events().size(), 1);
    // The repeated message keeps its original id, and no extra greeting comes before it.
    QCOMPARE(resumed.events().first().first, events.last().first);
}

void TestServerFaults::cleanupTestCase()
{
    // A server that does not stop properly fails the run too, with the end of its stderr as the
    // explanation.
    QVERIFY2(m_server.stop(), qPrintable(m_server.stderrText().right(4000)));
}

QTEST_GUILESS_MAIN(TestServerFaults)
#include "tst_serverfaults.moc"
