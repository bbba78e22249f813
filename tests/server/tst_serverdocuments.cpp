// kpellix-server as a process: probe answers, full and difference documents (decoded
// and checked by the test's own code), publishing, and the answers to bad requests.
#include "configstate.h"
#include "servertestsupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

using namespace servertest;

// Starts one kpellix-server on a temporary copy of the sample data and talks to it over HTTP,
// while other cases launch further processes of the same binary. Documents go through
// fetchDocument(), which checks and decodes the payload, and fullState(), which turns a full
// document into a ConfigState that can be compared or have a difference applied. The test
// functions share the server and its data folder, and Qt Test runs them in the order they are
// declared. That order matters: the early cases expect version 3 to be the newest, and the
// publishing cases then add versions for good.
class TestServerDocuments : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void probe_data();
    void probe();
    void fullDocument_data();
    void fullDocument();
    void diffDocument_data();
    void diffDocument();
    void badRequest_data();
    void badRequest();
    // Keep the publishing tests behind the ones above: probe() and badRequest() both rely on
    // version 3 being the newest, and nothing takes a published version away again.
    void publishAddsVersion();
    void cliPublishIsServed();
    void largeWindowPayload();
    void commandLine_data();
    void commandLine();

private:
    bool fetchDocument(const QString& path, QJsonObject& doc);
    bool fullState(int version, ConfigState& state);

    // Declared before m_server, so it is destroyed after it: the folder is removed only once the
    // server object is gone.
    QTemporaryDir m_data;
    ServerProcess m_server;
};

void TestServerDocuments::initTestCase()
{
    QVERIFY(m_data.isValid());
    QVERIFY(copySample(m_data.path()));
    // The small body limit is there for badRequest(), whose 8192 byte body has to exceed it; the
    // other request bodies must stay below 4096 bytes.
    QVERIFY2(m_server.start(m_data.path(), {QStringLiteral("--max-body"), QStringLiteral("4096")}),
             qPrintable(m_server.stderrText()));
}

// Fills doc only from a payload that passed each stage: status 200, an ETag that fits the body,
// then decoding. It reports with qWarning() and a bool because QVERIFY returns without a value and
// so cannot be used in a function that returns bool. Callers wrap the call in QVERIFY, and the
// warning tells them which stage failed.
bool TestServerDocuments::fetchDocument(const QString& path, QJsonObject& doc)
{
    const Reply r = get(m_server.port(), path);
    if (r.status != 200) {
        qWarning() << "GET" << path << "answered" << r.status << r.body;
        return false;
    }
    QString etag = r.header(QStringLiteral("ETag"));
    // The header carries the tag in quotes while md5Hex() gives the bare digest, so the quotes go
    // before the two are compared.
    etag.remove(QLatin1Char('"'));
    if (etag != QString::fromLatin1(md5Hex(r.body))) {
        qWarning() << "ETag" << etag << "is not the MD5 of the body";
        return false;
    }
    QString stage;
    if (!decodePayload(r.body, doc, stage)) {
        qWarning() << "payload of" << path << "fails at" << stage;
        return false;
    }
    return true;
}

// Downloads and parses one version of project 60. The state is to be used only after a true
// result; a failed download has already been logged by fetchDocument(), so only a parse failure is
// logged here.
bool TestServerDocuments::fullState(int version, ConfigState& state)
{
    QJsonObject doc;
    QString why;
    if (!fetchDocument(QStringLiteral("/download/60/full/%1").arg(version), doc))
        return false;
    if (!ConfigState::fromFull(doc, state, why)) {
        qWarning() << "full document" << version << ":" << why;
        return false;
    }
    return true;
}

void TestServerDocuments::probe_data()
{
    // The rows assume that versions 1 to 3 are stored. Code 1110 means the client is up to date;
    // code 0 comes with data, and a difference is offered only from an older version that the
    // server holds.
    QTest::addColumn<qint64>("clientVersion");
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("hasDiff");
    QTest::newRow("current version") << qint64(3) << 1110 << false;
    QTest::newRow("older stored version") << qint64(1) << 0 << true;
    QTest::newRow("previous version") << qint64(2) << 0 << true;
    QTest::newRow("no local data") << qint64(0) << 0 << false;
    // A number above the newest version is not taken as up to date: the client is sent to the full
    // document of version 3, without a difference, since there is no version 99 to start from.
    QTest::newRow("version the server never had") << qint64(99) << 0 << false;
    QTest::newRow("negative version") << qint64(-4) << 0 << false;
}

void TestServerDocuments::probe()
{
    QFETCH(qint64, clientVersion);
    QFETCH(int, code);
    QFETCH(bool, hasDiff);
    const Reply r = get(m_server.port(), probePath(60, clientVersion), clientHeaders());
    QCOMPARE(r.status, 200);
    QVERIFY(!r.header(QStringLiteral("Trace-Id")).isEmpty());
    const QJsonObject body = r.json();
    // The default of -1 keeps a missing or non-numeric code from passing as 0, which is the
    // expected value in most rows.
    QCOMPARE(body.value(QStringLiteral("code")).toInt(-1), code);
    if (code == 1110) {
        // An up-to-date answer has no data object at all, so the checks below would have nothing
        // to look at.
        QVERIFY(!body.contains(QStringLiteral("data")));
        return;
    }
    const QJsonObject data = body.value(QStringLiteral("data")).toObject();
    QCOMPARE(data.value(QStringLiteral("ver")).toDouble(), 3.0);
    QCOMPARE(pathOf(data.value(QStringLiteral("full_url")).toString()),
             QStringLiteral("/download/60/full/3"));
    // The path alone would not show that the link is usable: it must also be absolute and name the
    // port this server was given at start.
    QVERIFY(data.value(QStringLiteral("full_url"))
                .toString()
                .startsWith(QStringLiteral("http://127.0.0.1:%1/").arg(m_server.port())));
    // Checks both directions, so a diff_url offered to client version 0, 99 or -4 fails as much as
    // one missing for version 1 or 2. For client version 1 the path has to be
    // /download/60/diff/1/3.
    QCOMPARE(data.contains(QStringLiteral("diff_url")), hasDiff);
    if (hasDiff)
        QCOMPARE(pathOf(data.value(QStringLiteral("diff_url")).toString()),
                 QStringLiteral("/download/60/diff/%1/3").arg(clientVersion));
}

void TestServerDocuments::fullDocument_data()
{
    QTest::addColumn<int>("version");
    QTest::newRow("v1") << 1;
    QTest::newRow("v2") << 2;
    QTest::newRow("v3") << 3;
}

// Builds the same version by two routes, once from the downloaded document and once straight from
// the sample source, and expects equal states. Anything the server drops or alters on the way
// shows up as a difference, with both states printed.
void TestServerDocuments::fullDocument()
{
    QFETCH(int, version);
    ConfigState served;
    QVERIFY(fullState(version, served));
    ConfigState source;
    QVERIFY(ConfigState::fromSource(sampleSource(version), source));
    QVERIFY2(served == source,
             qPrintable(served.describe() + QStringLiteral("\n vs \n") + source.describe()));
    // The sample must exercise what the documents carry.
    QVERIFY(!served.modules.isEmpty());
    // Two states that lack groups, modules or texts would still compare equal, so these checks
    // keep the comparison from passing on nothing.
    QVERIFY(!served.groups.isEmpty());
    QVERIFY(served.i18nCount() > 0);
}

void TestServerDocuments::diffDocument_data()
{
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to");
    // Text that must occur in the decoded difference. The needles with quotes match a whole JSON
    // string, so "added" is not found inside a longer word. They make sure that the sample really
    // produces each kind of change, which the comparison of states alone would not show.
    QTest::addColumn<QStringList>("mustContain");
    QTest::newRow("v1 to v3") << 1 << 3
                              << QStringList{
                                     QStringLiteral("replaced_key"), QStringLiteral("removed_objs"),
                                     QStringLiteral("\"added\""), QStringLiteral("\"modified\"")};
    QTest::newRow("v2 to v3") << 2 << 3 << QStringList{QStringLiteral("\"feature.dark_mode\"")};
    QTest::newRow("v1 to v2") << 1 << 2
                              << QStringList{QStringLiteral("\"limit.max\""),
                                             QStringLiteral("Bonjour")};
}

// The rule tested is that base plus difference equals target. Both ends come from full documents
// of the same server, and the test's own applyDiff() does the merge, so the difference has to be
// complete for a client that holds only the base version.
void TestServerDocuments::diffDocument()
{
    QFETCH(int, from);
    QFETCH(int, to);
    QFETCH(QStringList, mustContain);
    ConfigState base, target;
    QVERIFY(fullState(from, base));
    QVERIFY(fullState(to, target));
    QJsonObject diff;
    QVERIFY(fetchDocument(QStringLiteral("/download/60/diff/%1/%2").arg(from).arg(to), diff));
    const QString text = QString::fromUtf8(QJsonDocument(diff).toJson(QJsonDocument::Compact));
    for (const QString& needle : mustContain)
        QVERIFY2(text.contains(needle), qPrintable(needle + QStringLiteral(" missing in ") + text));
    ConfigState merged;
    QString why;
    QVERIFY2(base.applyDiff(diff, merged, why), qPrintable(why));
    QVERIFY2(merged == target,
             qPrintable(merged.describe() + QStringLiteral("\n vs \n") + target.describe()));
}

void TestServerDocuments::badRequest_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("withHeaders");
    QTest::addColumn<int>("status");

    const QJsonObject filters{{QStringLiteral("lang"), QStringLiteral("en")}};
    // The content is a proper filters object and the key has 16 characters, so the row that uses
    // this body is refused because of the key and not because of what was encrypted.
    const QByteArray wrongKey =
        encrypt(QJsonDocument(QJsonObject{{QStringLiteral("filters"), filters}}).toJson(),
                QByteArrayLiteral("0123456789abcdef"));
    // A missing skv is a malformed request and gives 400, while a wrong one, as in the next row,
    // gives 403.
    QTest::newRow("probe without skv")
        << "GET"
        << "/api/v4/project/60/ver?ver=1" << QByteArray() << true << 400;
    QTest::newRow("probe with wrong skv")
        << "GET" << probePath(60, 1, "wrongwrong") << QByteArray() << true << 403;
    QTest::newRow("probe without client headers")
        << "GET" << probePath(60, 1) << QByteArray() << false << 400;
    QTest::newRow("probe without ver") << "GET"
                                       << "/api/v4/project/60/ver?skv=" + QString::fromLatin1(skv())
                                       << QByteArray() << true << 400;
    QTest::newRow("probe of unknown project")
        << "GET" << probePath(61, 1) << QByteArray() << true << 404;
    QTest::newRow("probe by POST") << "POST" << probePath(60, 1) << QByteArray("x") << true << 405;
    QTest::newRow("ids by GET") << "GET" << idsPath(60, 1) << QByteArray() << true << 405;
    QTest::newRow("ids with wrong skv")
        << "POST" << idsPath(60, 1, "wrongwrong") << idsBody(filters) << true << 403;
    QTest::newRow("ids with plain body")
        << "POST" << idsPath(60, 1) << QByteArray("{\"filters\":{}}") << true << 400;
    QTest::newRow("ids with empty body") << "POST" << idsPath(60, 1) << QByteArray() << true << 400;
    QTest::newRow("ids encrypted with another key")
        << "POST" << idsPath(60, 1) << wrongKey << true << 400;
    QTest::newRow("ids body not JSON")
        << "POST" << idsPath(60, 1) << encrypt("hello") << true << 400;
    QTest::newRow("ids filters not an object")
        << "POST" << idsPath(60, 1) << encrypt("{\"filters\":[1]}") << true << 400;
    // Twice the limit of 4096 set in initTestCase(). The bytes are no valid encrypted body either,
    // so 413 instead of 400 shows that the size is what gets reported.
    QTest::newRow("ids body too large")
        << "POST" << idsPath(60, 1) << QByteArray(8192, 'a') << true << 413;
    QTest::newRow("ids of unknown project")
        << "POST" << idsPath(61, 1) << idsBody(filters) << true << 404;
    // This path lacks the skv too, which gives 400 for project 60; the expected 404 means that the
    // malformed project id decides first.
    QTest::newRow("project id not a number")
        << "GET"
        << "/api/v4/project/6x/ver?ver=1" << QByteArray() << true << 404;
    QTest::newRow("path outside the api") << "GET"
                                          << "/../etc/passwd" << QByteArray() << true << 404;
    QTest::newRow("full of unknown version")
        << "GET"
        << "/download/60/full/9" << QByteArray() << true << 404;
    QTest::newRow("diff from unknown version")
        << "GET"
        << "/download/60/diff/7/3" << QByteArray() << true << 404;
    // Versions 3 and 1 both exist, so it is the direction that is refused: a difference leads only
    // from an older version to a newer one.
    QTest::newRow("diff backwards") << "GET"
                                    << "/download/60/diff/3/1" << QByteArray() << true << 404;
    QTest::newRow("download by POST") << "POST"
                                      << "/download/60/full/3" << QByteArray("x") << true << 405;
    QTest::newRow("push without projects") << "GET"
                                           << "/api/v4/push" << QByteArray() << true << 400;
    // One bad entry spoils the whole list, even though 60 is a valid project.
    QTest::newRow("push with bad projects")
        << "GET"
        << "/api/v4/push?pids=60,abc" << QByteArray() << true << 400;
}

void TestServerDocuments::badRequest()
{
    QFETCH(QString, method);
    QFETCH(QString, path);
    QFETCH(QByteArray, body);
    QFETCH(bool, withHeaders);
    QFETCH(int, status);
    const auto headers = withHeaders ? clientHeaders() : QMap<QString, QString>();
    // Every method other than GET is sent as a POST, so a row with a third method would need a
    // branch of its own here.
    const Reply r = method == QLatin1String("GET") ? get(m_server.port(), path, headers)
                                                   : post(m_server.port(), path, body, headers);
    QVERIFY(r.answered);
    QCOMPARE(r.status, status);
    // Errors repeat the HTTP status as the code in a JSON body, next to a message that must not be
    // empty.
    QVERIFY2(r.json().value(QStringLiteral("code")).toInt() == status, r.body.constData());
    QVERIFY(!r.json().value(QStringLiteral("msg")).toString().isEmpty());
    QVERIFY(!r.header(QStringLiteral("Trace-Id")).isEmpty());
    // The server is still there and well.
    QCOMPARE(get(m_server.port(), probePath(60, 3), clientHeaders())
                 .json()
                 .value(QStringLiteral("code"))
                 .toInt(),
             1110);
}

void TestServerDocuments::publishAddsVersion()
{
    QFile next(sampleDir() + QStringLiteral("/60/4.json.example"));
    QVERIFY(next.open(QIODevice::ReadOnly));
    const QByteArray source = next.readAll();
    // A source the documents could not carry is refused and adds nothing.
    const Reply refused = post(m_server.adminPort(), QStringLiteral("/admin/publish?project=60"),
                               QByteArray("{\"modules\":{\"abc\":{}}}"));
    QCOMPARE(refused.status, 400);
    // Getting 4 here also proves that the refused source used up no version number; otherwise this
    // one would be 5.
    QCOMPARE(adminPublish(m_server.adminPort(), 60, source), qint64(4));

    // The running server must offer the new version at the next probe, with a difference from
    // version 3, which was the newest until now.
    const QJsonObject data = get(m_server.port(), probePath(60, 3), clientHeaders())
                                 .json()
                                 .value(QStringLiteral("data"))
                                 .toObject();
    QCOMPARE(data.value(QStringLiteral("ver")).toInt(), 4);
    QCOMPARE(pathOf(data.value(QStringLiteral("diff_url")).toString()),
             QStringLiteral("/download/60/diff/3/4"));

    ConfigState v1, v4, merged;
    QVERIFY(fullState(1, v1));
    QVERIFY(fullState(4, v4));
    QJsonObject diff;
    // Skips versions 2 and 3, so the difference has to carry the sum of all changes since version
    // 1 and not just the last step.
    QVERIFY(fetchDocument(QStringLiteral("/download/60/diff/1/4"), diff));
    QString why;
    QVERIFY2(v1.applyDiff(diff, merged, why), qPrintable(why));
    QVERIFY(merged == v4);
}

void TestServerDocuments::cliPublishIsServed()
{
    // Client version 0 is never up to date, so this probe always returns data with the newest
    // version. Reading it instead of fixing a number lets the test run alone as well: before is 4
    // after publishAddsVersion() and 3 without it.
    const qint64 before =
        static_cast<qint64>(get(m_server.port(), probePath(60, 0), clientHeaders())
                                .json()
                                .value(QStringLiteral("data"))
                                .toObject()
                                .value(QStringLiteral("ver"))
                                .toDouble());
    QProcess publish;
    // A separate process writes into the folder the server is using, and nothing tells the server
    // about it; the probe below must find the version all the same. The file is the sample's first
    // version again, so old content also gets a new number.
    publish.start(serverBinary(), {QStringLiteral("publish"), QStringLiteral("--data"),
                                   m_data.path(), QStringLiteral("--project"), QStringLiteral("60"),
                                   sampleDir() + QStringLiteral("/60/1.json")});
    QVERIFY(publish.waitForFinished(20000));
    QCOMPARE(publish.exitCode(), 0);
    QCOMPARE(QString::fromUtf8(publish.readAllStandardOutput()).trimmed(),
             QStringLiteral("published project 60 version %1").arg(before + 1));
    const QJsonObject data = get(m_server.port(), probePath(60, before), clientHeaders())
                                 .json()
                                 .value(QStringLiteral("data"))
                                 .toObject();
    QCOMPARE(static_cast<qint64>(data.value(QStringLiteral("ver")).toDouble()), before + 1);

    // A broken source file is refused with a reason and a non-zero exit.
    QTemporaryDir scratch;
    QFile broken(scratch.filePath(QStringLiteral("broken.json")));
    QVERIFY(broken.open(QIODevice::WriteOnly));
    // Modules 1 and 2 both claim the key "a", which is what the "used twice" message is about.
    broken.write("{\"modules\":{\"1\":{\"key\":\"a\"},\"2\":{\"key\":\"a\"}}}");
    // Closing writes out the buffered bytes; without it the publish process could read an empty or
    // partial file.
    broken.close();
    publish.start(serverBinary(),
                  {QStringLiteral("publish"), QStringLiteral("--data"), m_data.path(),
                   QStringLiteral("--project"), QStringLiteral("60"), broken.fileName()});
    QVERIFY(publish.waitForFinished(20000));
    // A refused source ends with 1, which sets it apart from the 2 that commandLine_data() expects
    // for wrong arguments.
    QCOMPARE(publish.exitCode(), 1);
    QVERIFY(
        QString::fromUtf8(publish.readAllStandardError()).contains(QStringLiteral("used twice")));
}

void TestServerDocuments::largeWindowPayload()
{
    ServerProcess other;
    // Standard Brotli ends at a window of 24 bits, so 26 needs the large-window form. The second
    // server reads the same data folder as m_server, which lets the two payloads of version 3 be
    // compared below.
    QVERIFY(other.start(m_data.path(), {QStringLiteral("--brotli-large-window"),
                                        QStringLiteral("--brotli-window"), QStringLiteral("26"),
                                        QStringLiteral("--brotli-quality"), QStringLiteral("11")}));
    const Reply r = get(other.port(), QStringLiteral("/download/60/full/3"));
    QCOMPARE(r.status, 200);
    QJsonObject doc;
    QString stage;
    QVERIFY2(decodePayload(r.body, doc, stage), qPrintable(stage));
    ConfigState served, source;
    QString why;
    QVERIFY2(ConfigState::fromFull(doc, served, why), qPrintable(why));
    // Version 3 stays as the sample has it, since publishing only adds versions, so this holds
    // whether or not the publishing tests ran before.
    QVERIFY(ConfigState::fromSource(sampleSource(3), source));
    QVERIFY(served == source);
    // The same document with the standard window is a different byte stream.
    QVERIFY(r.body != get(m_server.port(), QStringLiteral("/download/60/full/3")).body);
    QVERIFY(other.stop());
}

void TestServerDocuments::commandLine_data()
{
    // Each row ends before a server would run: help with 0, wrong arguments with 2. Rows that test
    // something else pass "." as the data folder, because it exists and so does not trigger the
    // complaint about a missing folder.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("output");
    QTest::newRow("help") << QStringList{QStringLiteral("--help")} << 0
                          << "publish --data DIR --project ID [--allow-empty]";
    QTest::newRow("no data folder")
        << QStringList{QStringLiteral("--port"), QStringLiteral("0")} << 2 << "--data";
    QTest::newRow("missing data folder")
        << QStringList{QStringLiteral("--data"), QStringLiteral("/nonexistent/kpx")} << 2
        << "does not exist";
    QTest::newRow("unknown option")
        << QStringList{QStringLiteral("--data"), QStringLiteral("."),
                       QStringLiteral("--frobnicate"), QStringLiteral("1")}
        << 2 << "unknown option";
    // The largest port number is 65535, so 70000 is a number but out of range.
    QTest::newRow("bad port") << QStringList{QStringLiteral("--data"), QStringLiteral("."),
                                             QStringLiteral("--port"), QStringLiteral("70000")}
                              << 2 << "bad value for --port";
    QTest::newRow("short key") << QStringList{QStringLiteral("--data"), QStringLiteral("."),
                                              QStringLiteral("--cipher-key"),
                                              QStringLiteral("short")}
                               << 2 << "16 characters";
    QTest::newRow("publish without file")
        << QStringList{QStringLiteral("publish"), QStringLiteral("--data"), QStringLiteral("."),
                       QStringLiteral("--project"), QStringLiteral("60")}
        << 2 << "usage";
}

void TestServerDocuments::commandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, output);
    QProcess process;
    process.start(serverBinary(), arguments);
    // A command line that is accepted by mistake would start a server that keeps running, and the
    // test would then fail here after 20 seconds.
    QVERIFY(process.waitForFinished(20000));
    QCOMPARE(process.exitCode(), exitCode);
    // Both streams are joined, so a row does not have to say whether its text goes to standard
    // output or standard error.
    const QString text =
        QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
    QVERIFY2(text.contains(output), qPrintable(text));
    // The cipher key must not show up in anything printed here, the help text included.
    QVERIFY(!text.contains(QString::fromLatin1(cipherKey())));
}

void TestServerDocuments::cleanupTestCase()
{
    QVERIFY2(m_server.stop(), qPrintable(m_server.stderrText().right(4000)));
}

QTEST_GUILESS_MAIN(TestServerDocuments)
#include "tst_serverdocuments.moc"
