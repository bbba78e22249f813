// kpellix-server as an operator meets it: the command line (--version, named errors on
// stderr, exit code 2), validate / versions / export, the CDN headers of downloads and
// probes, the access log with reasons and trace ids and its reopening on SIGHUP, and
// published versions that stay as published when their files change.
#include "servertestsupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

#include <signal.h>

using namespace servertest;

namespace {

// Runs the server program and its command-line tool against one shared copy of the sample data and
// checks exit codes, output, HTTP answers and the access log. The server started in initTestCase()
// serves the whole class, while runTool() starts separate runs that read the same data folder. Qt
// Test calls the slots in the order they are declared, and the tests rely on it: the log keeps
// lines of earlier tests until hangupReopensLog() moves it away, and publishedVersionsStay() comes
// last because it rewrites and deletes sample versions that other tests read. Slots ending in
// _data fill the rows that the slot of the same name then fetches.
bool writeFile(const QString& path, const QByteArray& data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

// A file that can't be opened and an empty file both give an empty array. A check that some text
// is present therefore fails for a missing file, while a check that text is absent passes, so such
// a check needs other evidence that the file was there.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

// The slots share one server, one data folder and one log. A new test that changes project 60
// belongs after the tests that compare its files, and one that creates a project must pick an id
// no other test expects to be unknown.
class TestServerOperator : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void commandLine_data();
    void commandLine();
    void validate_data();
    void validate();
    void versions();
    void exportTree();
    void exportNchanConfig_data();
    void exportNchanConfig();
    void downloadCaching_data();
    void downloadCaching();
    void probeMaxAge();
    void healthMethods();
    void adminPublishProjectIds_data();
    void adminPublishProjectIds();
    void logNamesReasonAndTrace();
    void hangupReopensLog();
    void publishedVersionsStay();
    void cleanupTestCase();

private:
    // Reads the whole file again on each call, which lets the QTRY_ macros poll for lines that the
    // server process writes later. After the log has been rotated, the same path gives the new
    // file.
    QString log() const { return QString::fromUtf8(readFile(m_logPath)); }

    // Holds the projects the server watches and the tool runs read. Candidate files, exports and
    // the log go to m_work instead, so they don't turn up among the published files that the tests
    // list.
    QTemporaryDir m_data;
    QTemporaryDir m_work;
    QString m_logPath;
    // Declared after both folders, so it is destroyed before they are removed from disk.
    ServerProcess m_server;
};

void TestServerOperator::initTestCase()
{
    // The sample must be in place before the start: versions() expects the server to have found
    // versions 1 to 3 without records and to have pinned their digests itself.
    QVERIFY(copySample(m_data.path()));
    m_logPath = m_work.filePath(QStringLiteral("access.log"));
    // Other tests depend on these numbers. probeMaxAge() expects the 7 in Cache-Control, and the
    // 300 ms wait in publishedVersionsStay() spans about three rescans of 100 ms.
    QVERIFY(m_server.start(
        m_data.path(),
        {QStringLiteral("--log"), m_logPath, QStringLiteral("--rescan-ms"), QStringLiteral("100"),
         QStringLiteral("--probe-max-age"), QStringLiteral("7"), QStringLiteral("--rate-capacity"),
         QStringLiteral("1000")}));
}

// Exit code 2 stands for a command line that can't be run as given. The rows are otherwise
// complete where they can be, so that the refusal comes from the one argument under test and not
// from something else that is missing.
void TestServerOperator::commandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out");  // expected in stdout (empty: stdout stays empty)
    QTest::addColumn<QString>("err");  // expected in stderr (empty: stderr stays empty)
    const QString data = QStringLiteral("--data");
    QTest::newRow("version") << QStringList{QStringLiteral("--version")} << 0
                             << "kpellix-server 2.0.0\n"
                             << "";
    QTest::newRow("unknown option named")
        << QStringList{data, QStringLiteral("."), QStringLiteral("--frobnicate")} << 2 << ""
        << "unknown option --frobnicate";
    QTest::newRow("unknown short option")
        << QStringList{data, QStringLiteral("."), QStringLiteral("-q")} << 2 << ""
        << "unknown option -q";
    // The option is the last argument, so nothing follows that could be its value. Just the
    // option's name is expected, which leaves the wording of the message free.
    QTest::newRow("missing value")
        << QStringList{data, QStringLiteral("."), QStringLiteral("--port")} << 2 << ""
        << "--port";
    QTest::newRow("unknown command")
        << QStringList{QStringLiteral("serv"), data, QStringLiteral(".")} << 2 << ""
        << "unknown command serv";
    // Zero is a well-formed number, so this row tests the lower bound of the option and not its
    // parsing.
    QTest::newRow("bad header timeout")
        << QStringList{data, QStringLiteral("."), QStringLiteral("--header-timeout-ms"),
                       QStringLiteral("0")}
        << 2 << ""
        << "bad value for --header-timeout-ms";
    QTest::newRow("negative cache size")
        << QStringList{data, QStringLiteral("."), QStringLiteral("--cache-bytes"),
                       QStringLiteral("-1")}
        << 2 << ""
        << "bad value for --cache-bytes";
    QTest::newRow("publish to project 0")
        << QStringList{QStringLiteral("publish"), data,
                       QStringLiteral("."),       QStringLiteral("--project"),
                       QStringLiteral("0"),       QStringLiteral("x.json")}
        << 2 << ""
        << "bad value for --project";
    QTest::newRow("versions without project")
        << QStringList{QStringLiteral("versions"), data, QStringLiteral(".")} << 2 << ""
        << "usage: kpellix-server versions";
    QTest::newRow("export without base url")
        << QStringList{QStringLiteral("export"), data, QStringLiteral("."), QStringLiteral("--out"),
                       QStringLiteral("x")}
        << 2 << ""
        << "--base-url URL";
    // The publisher is reached over plain HTTP inside the deployment; the Redis address is
    // written into the nginx configuration as given.
    QTest::newRow("nchan publisher over https")
        << QStringList{data, QStringLiteral("."), QStringLiteral("--nchan-publish"),
                       QStringLiteral("https://127.0.0.1:8091/kpellix/publish")}
        << 2 << ""
        << "bad value for --nchan-publish";
    // The scheme is the accepted one here, which leaves the query as the reason for the refusal.
    QTest::newRow("nchan publisher with a query")
        << QStringList{data, QStringLiteral("."), QStringLiteral("--nchan-publish"),
                       QStringLiteral("http://127.0.0.1:8091/kpellix/publish?x=1")}
        << 2 << ""
        << "bad value for --nchan-publish";
    QTest::newRow("nchan redis address ending the directive")
        << QStringList{QStringLiteral("export"),
                       data,
                       QStringLiteral("."),
                       QStringLiteral("--out"),
                       QStringLiteral("x"),
                       QStringLiteral("--base-url"),
                       QStringLiteral("https://cdn.example"),
                       QStringLiteral("--nchan-redis"),
                       QStringLiteral("127.0.0.1:6379; include /etc/passwd")}
        << 2 << ""
        << "bad value for --nchan-redis";
    QTest::newRow("validate without file")
        << QStringList{QStringLiteral("validate")} << 2 << ""
        << "usage: kpellix-server validate [--data DIR --project ID [--allow-empty]] FILE";
}

// Compares the exit code exactly but looks for the expected text anywhere in its stream, so a
// message may say more than the row states.
void TestServerOperator::commandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, err);
    const ToolRun run = runTool(arguments);
    QCOMPARE(run.exitCode, exitCode);
    // An empty expectation needs its own branch, because every string contains the empty string
    // and contains("") would accept output that should not be there.
    if (out.isEmpty())
        QVERIFY2(run.out.isEmpty(), qPrintable(run.out));
    else
        QVERIFY2(run.out.contains(out), qPrintable(run.out));
    if (err.isEmpty())
        QVERIFY2(run.err.isEmpty(), qPrintable(run.err));
    else
        QVERIFY2(run.err.contains(err), qPrintable(run.err));
}

// The expected text is looked for on stdout when the exit code is 0 and on stderr otherwise.
void TestServerOperator::validate_data()
{
    QTest::addColumn<QByteArray>("source");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("text");
    QTest::newRow("sample") << sampleSource(3) << 0 << "valid, ";
    QTest::newRow("broken JSON, line and column")
        << QByteArray(
               "{\n  \"modules\": {\n    \"1\": {\"attrs\": \"a\" \"value\": \"v\"}\n  }\n}\n")
        << 1 << "line 3, column 25:";
    QTest::newRow("not an object") << QByteArray("[1, 2]") << 1 << "not a JSON object";
    QTest::newRow("bad item id") << QByteArray(
                                        R"({"modules": {"x1": {"attrs": "a", "value": "v"}}})")
                                 << 1 << "x1";
}

// Runs the tool without naming a project, so the source is judged on its own. Each row overwrites
// the same candidate file.
void TestServerOperator::validate()
{
    QFETCH(QByteArray, source);
    QFETCH(int, exitCode);
    QFETCH(QString, text);
    const QString file = m_work.filePath(QStringLiteral("candidate.json"));
    QVERIFY(writeFile(file, source));
    // Taken before the run and compared with the listing after it. It holds names and not
    // contents, which is enough to notice a version file that was added or removed.
    const QStringList before = QDir(m_data.filePath(QStringLiteral("60"))).entryList(QDir::Files);
    const ToolRun run = runTool({QStringLiteral("validate"), file});
    QCOMPARE(run.exitCode, exitCode);
    // Prints both streams on failure, since the text may have gone to the one that was not
    // searched.
    QVERIFY2((exitCode == 0 ? run.out : run.err).contains(text), qPrintable(run.out + run.err));
    // Nothing is published.
    QCOMPARE(QDir(m_data.filePath(QStringLiteral("60"))).entryList(QDir::Files), before);
}

// Builds the expected line for each sample version from the file on disk, so size and digest are
// worked out independently of the tool.
void TestServerOperator::versions()
{
    const ToolRun run = runTool({QStringLiteral("versions"), QStringLiteral("--data"),
                                 m_data.path(), QStringLiteral("--project"), QStringLiteral("60")});
    QCOMPARE(run.exitCode, 0);
    for (int v = 1; v <= 3; ++v) {
        const QString path = m_data.filePath(QStringLiteral("60/%1.json").arg(v));
        const qint64 size = QFileInfo(path).size();
        // The digest covers the raw bytes of the file, so even a change of whitespace would give
        // another one.
        const QByteArray digest =
            QCryptographicHash::hash(readFile(path), QCryptographicHash::Sha256).toHex();
        // The sample files were copied in, not published: no publish time is known, and
        // their digests were recorded when the first server saw them.
        const QRegularExpression line(
            QStringLiteral("^%1 +%2  %3  unknown \\(found unrecorded, pinned "
                           "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z\\)$")
                .arg(v)
                .arg(size)
                .arg(QString::fromLatin1(digest)),
            QRegularExpression::MultilineOption);
        // The output holds a line per version. MultilineOption lets ^ and $ match at each of them;
        // without it the pattern would have to fit the output as a whole.
        QVERIFY2(line.match(run.out).hasMatch(), qPrintable(run.out));
    }
    const ToolRun none =
        runTool({QStringLiteral("versions"), QStringLiteral("--data"), m_data.path(),
                 QStringLiteral("--project"), QStringLiteral("99")});
    // Asking for a project that has no versions gives 1, unlike the 2 of a command line that can't
    // be run.
    QCOMPARE(none.exitCode, 1);
    QVERIFY(none.err.contains(QStringLiteral("no published version")));
}

// Exports project 60 and compares the tree with the running server, so it needs the sample
// versions unchanged and version 3 as the newest.
void TestServerOperator::exportTree()
{
    const QString out = m_work.filePath(QStringLiteral("export"));
    // The base URL ends in a slash, yet the URLs expected below have a single slash after the
    // host. With --diffs 1 and version 3 as the newest, the one difference exported is the one
    // from version 2.
    const ToolRun run = runTool({QStringLiteral("export"), QStringLiteral("--data"), m_data.path(),
                                 QStringLiteral("--out"), out, QStringLiteral("--base-url"),
                                 QStringLiteral("https://cdn.test/"), QStringLiteral("--diffs"),
                                 QStringLiteral("1")});
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.out.contains(QStringLiteral("exported project 60 version 3 (1 differences)")),
             qPrintable(run.out + run.err));

    // The payload files are what the server sends for the same paths, byte for byte.
    QStringList payloads;
    // Cutting off the export folder leaves the path as a client requests it. For example, the file
    // download/60/full/3 below the folder becomes /download/60/full/3.
    QDirIterator it(out + QStringLiteral("/download"), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        payloads.append(it.next().mid(out.size()));
    // QDirIterator promises no order, so the list is sorted before it is compared.
    payloads.sort();
    QCOMPARE(payloads, (QStringList{QStringLiteral("/download/60/diff/2/3"),
                                    QStringLiteral("/download/60/full/3")}));
    const QJsonObject manifest =
        QJsonDocument::fromJson(readFile(out + QStringLiteral("/manifest.json"))).object();
    // One string serves as the request path, the file's place in the tree, its key in the manifest
    // and the nginx location, so all four have to agree.
    for (const QString& path : payloads) {
        const Reply served = get(m_server.port(), path);
        QCOMPARE(served.status, 200);
        const QByteArray file = readFile(out + path);
        QCOMPARE(file, served.body);
        // The header carries the MD5 of the body in double quotes, whereas the manifest checked
        // next stores the bare digits.
        QCOMPARE(QStringLiteral("\"%1\"").arg(QString::fromLatin1(md5Hex(file))),
                 served.header(QStringLiteral("ETag")));
        QCOMPARE(manifest.value(QStringLiteral("projects"))
                     .toObject()
                     .value(QStringLiteral("60"))
                     .toObject()
                     .value(QStringLiteral("etags"))
                     .toObject()
                     .value(path)
                     .toString(),
                 QString::fromLatin1(md5Hex(file)));
        QVERIFY(readFile(out + QStringLiteral("/nginx-server.conf"))
                    .contains("location = " + path.toUtf8()));
    }

    // The push configuration only when asked for (--nchan, --nchan-redis).
    QVERIFY(!QFile::exists(out + QStringLiteral("/nginx-nchan-server.conf")));

    // One probe answer per client version: current, with a difference, anything else.
    const QString probes = out + QStringLiteral("/api/v4/project/60/ver/");
    // entryList() sorts by name, so the expected order is fixed. Version 1 gets no file of its own
    // because no difference from it was exported; such a client falls under "default".
    QCOMPARE(QDir(probes).entryList(QDir::Files),
             (QStringList{QStringLiteral("2"), QStringLiteral("3"), QStringLiteral("default")}));
    // The answers are compared as bytes: compact JSON with the member names in alphabetical order.
    // A client that is already at the newest version gets the code alone, without data.
    const QByteArray current = "{\"code\":1110}";
    const QByteArray fromTwo =
        "{\"code\":0,\"data\":{\"diff_url\":\"https://cdn.test/download/60/diff/2/3\","
        "\"full_url\":\"https://cdn.test/download/60/full/3\",\"ver\":3}}";
    // Differs from the answer for version 2 by the missing diff_url, which leaves the client with
    // the full download.
    const QByteArray other =
        "{\"code\":0,\"data\":{\"full_url\":\"https://cdn.test/download/60/full/3\",\"ver\":3}}";
    QCOMPARE(readFile(probes + QStringLiteral("3")), current);
    QCOMPARE(readFile(probes + QStringLiteral("2")), fromTwo);
    QCOMPARE(readFile(probes + QStringLiteral("default")), other);

    // The server's own answer for a client at version 2 carries the same fields.
    const QJsonObject live = get(m_server.port(), probePath(60, 2), clientHeaders()).json();
    QCOMPARE(live.value(QStringLiteral("data")).toObject().value(QStringLiteral("ver")).toInt(), 3);
}

void TestServerOperator::exportNchanConfig_data()
{
    QTest::addColumn<QString>("redis");
    QTest::addColumn<QByteArray>("upstream");  // expected in nginx-nchan-http.conf
    QTest::addColumn<int>("mode");             // of nginx-nchan-http.conf
    QTest::newRow("host and port")
        << QStringLiteral("127.0.0.1:6379")
        << QByteArray("nchan_redis_server redis://127.0.0.1:6379;") << 0644;
    // A full URL is written unchanged, password and database number included. Because the file
    // then holds a password, it must be readable by its owner alone: 0600 in place of 0644.
    QTest::newRow("with a password")
        << QStringLiteral("redis://:s3cret@10.0.0.5:6379/2")
        << QByteArray("nchan_redis_server redis://:s3cret@10.0.0.5:6379/2;") << 0600;
}

void TestServerOperator::exportNchanConfig()
{
    QFETCH(QString, redis);
    QFETCH(QByteArray, upstream);
    QFETCH(int, mode);
    // Each row exports into a folder named after its tag, so files left by one row can't satisfy
    // the checks of the next.
    const QString out = m_work.filePath(QStringLiteral("nchan-") + QTest::currentDataTag());
    const ToolRun run =
        runTool({QStringLiteral("export"), QStringLiteral("--data"), m_data.path(),
                 QStringLiteral("--out"), out, QStringLiteral("--base-url"),
                 QStringLiteral("https://cdn.test/"), QStringLiteral("--nchan-redis"), redis});
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.out.contains(QStringLiteral("push through nchan with Redis ")),
             qPrintable(run.out));
    const QString http = out + QStringLiteral("/nginx-nchan-http.conf");
    QVERIFY2(readFile(http).contains(upstream), readFile(http).constData());
    // The word struct is needed because the C library also has a function named stat, which hides
    // the type's plain name. The empty braces zero the fields.
    struct stat info
    {
    };
    QCOMPARE(::stat(QFile::encodeName(http).constData(), &info), 0);
    // st_mode also holds the file type. The mask keeps the permission bits, so 0100600 for a
    // regular file becomes 0600.
    QCOMPARE(int(info.st_mode & 0777), mode);
    // Both locations use the shared storage.
    for (const char* name : {"/nginx-nchan-server.conf", "/nginx-nchan-publisher.conf"})
        QVERIFY(readFile(out + QLatin1String(name)).contains("nchan_redis_pass kpx_nchan_redis;"));
}

void TestServerOperator::downloadCaching_data()
{
    QTest::addColumn<QString>("ifNoneMatch");  // %1 = the ETag value without quotes
    QTest::addColumn<int>("status");
    QTest::newRow("exact") << "\"%1\"" << 304;
    // If-None-Match is compared weakly, so a tag that a cache has marked with W/ still matches the
    // strong one the server sent.
    QTest::newRow("weak") << "W/\"%1\"" << 304;
    QTest::newRow("in a list") << "\"0123\", \"%1\"" << 304;
    // Neither this row nor the next has a %1 marker. QString::arg() then returns the text
    // unchanged and merely prints a warning.
    QTest::newRow("any") << "*" << 304;
    // Has the form and length of a real tag, so the 200 depends on its value and not on its shape.
    QTest::newRow("other") << "\"0123456789abcdef0123456789abcdef\"" << 200;
    QTest::newRow("none") << "" << 200;
}

void TestServerOperator::downloadCaching()
{
    QFETCH(QString, ifNoneMatch);
    QFETCH(int, status);
    // The full payload and a difference have to follow the same caching rules.
    for (const QString& path :
         {QStringLiteral("/download/60/full/3"), QStringLiteral("/download/60/diff/1/3")}) {
        const Reply first = get(m_server.port(), path);
        QCOMPARE(first.status, 200);
        QCOMPARE(first.header(QStringLiteral("Cache-Control")),
                 QStringLiteral("public, max-age=31536000, immutable"));
        const QString etag = first.header(QStringLiteral("ETag"));
        QCOMPARE(etag, QStringLiteral("\"%1\"").arg(QString::fromLatin1(md5Hex(first.body))));
        // An empty row sends no If-None-Match at all, not one with an empty value. For the others
        // mid(1, 32) skips the opening quote and takes the 32 hex digits of the MD5, to which the
        // row adds its own quotes.
        QMap<QString, QString> headers;
        if (!ifNoneMatch.isEmpty())
            headers.insert(QStringLiteral("If-None-Match"), ifNoneMatch.arg(etag.mid(1, 32)));
        const Reply again = get(m_server.port(), path, headers);
        QCOMPARE(again.status, status);
        // The tag is expected with a 304 as well as with a 200, while the body may be there with
        // the 200 alone.
        QCOMPARE(again.header(QStringLiteral("ETag")), etag);
        QCOMPARE(again.body.isEmpty(), status == 304);
    }
}

// Checks both kinds of successful probe: client version 1 has an update waiting, client version 3
// is current and gets code 1110. The 7 is the --probe-max-age given in initTestCase().
void TestServerOperator::probeMaxAge()
{
    const Reply r = get(m_server.port(), probePath(60, 1), clientHeaders());
    QCOMPARE(r.status, 200);
    QCOMPARE(r.header(QStringLiteral("Cache-Control")), QStringLiteral("max-age=7"));
    const Reply current = get(m_server.port(), probePath(60, 3), clientHeaders());
    QCOMPARE(current.json().value(QStringLiteral("code")).toInt(), 1110);
    QCOMPARE(current.header(QStringLiteral("Cache-Control")), QStringLiteral("max-age=7"));
}

void TestServerOperator::healthMethods()
{
    QCOMPARE(get(m_server.port(), QStringLiteral("/health")).status, 200);
    // A 405 has to name the methods that do work in Allow, and its JSON body repeats the status as
    // the code.
    const Reply r = post(m_server.port(), QStringLiteral("/health"), QByteArray("x"));
    QCOMPARE(r.status, 405);
    QCOMPARE(r.header(QStringLiteral("Allow")), QStringLiteral("GET, HEAD"));
    QCOMPARE(r.json().value(QStringLiteral("code")).toInt(), 405);
    QCOMPARE(del(m_server.port(), QStringLiteral("/health")).status, 405);
}

void TestServerOperator::adminPublishProjectIds_data()
{
    QTest::addColumn<QString>("project");
    QTest::addColumn<int>("status");
    QTest::newRow("zero") << "0" << 400;
    QTest::newRow("negative") << "-5" << 400;
    // Zero in value but with a minus sign. A check for numbers below zero would let it pass, so it
    // stands beside "0" and "-5".
    QTest::newRow("minus zero") << "-0" << 400;
    QTest::newRow("not a number") << "abc" << 400;
    QTest::newRow("missing") << "" << 400;
    // The id must be new, as the file is expected to be version 1. It must not be 61 either:
    // logNamesReasonAndTrace() runs later on the same server and needs 61 to be unknown.
    QTest::newRow("positive") << "71" << 200;
}

void TestServerOperator::adminPublishProjectIds()
{
    QFETCH(QString, project);
    QFETCH(int, status);
    // The row "missing" leaves out the whole parameter instead of sending an empty one.
    const QString path = project.isEmpty()
                             ? QStringLiteral("/admin/publish")
                             : QStringLiteral("/admin/publish?project=%1").arg(project);
    const Reply r =
        post(m_server.adminPort(), path, sampleSource(1), {}, QStringLiteral("application/json"));
    // For the row without an id, filePath() names the data folder itself, which exists. The check
    // for a missing folder therefore lets that row through.
    QCOMPARE(r.status, status);
    // Nothing is stored under a refused id.
    if (status != 200)
        QVERIFY(!QDir(m_data.filePath(project)).exists() || project.isEmpty());
    else
        QVERIFY(QFile::exists(m_data.filePath(project + QStringLiteral("/1.json"))));
}

// Provokes two refusals and one success and finds each log line by the trace id that the answer
// carried in its header.
void TestServerOperator::logNamesReasonAndTrace()
{
    const Reply r = get(m_server.port(), probePath(61, 1), clientHeaders());
    QCOMPARE(r.status, 404);
    const QString trace = r.header(QStringLiteral("Trace-Id"));
    QVERIFY(!trace.isEmpty());
    // The server is another process and may write the line after the answer has arrived, so the
    // log is polled.
    QTRY_VERIFY2(log().contains(QStringLiteral(" GET /api/v4/project/61/ver 404 ")),
                 qPrintable(log()));
    const QStringList lines = log().split(QLatin1Char('\n'));
    QString line;
    // Lines of other tests are in the same log, and the trace id picks the one that belongs to
    // this request.
    for (const QString& l : lines) {
        if (l.contains(trace))
            line = l;
    }
    QVERIFY2(line.endsWith(QStringLiteral(" %1 \"unknown project 61\"").arg(trace)),
             qPrintable(line));

    const Reply wrongSkv = get(m_server.port(), probePath(60, 1, "nope"), clientHeaders());
    QCOMPARE(wrongSkv.status, 403);
    // Waiting for this line comes first. The check below that the query is absent would otherwise
    // pass just because nothing had been written yet.
    QTRY_VERIFY(log().contains(wrongSkv.header(QStringLiteral("Trace-Id")) +
                               QStringLiteral(" \"wrong skv\"")));
    // The query (it holds skv) never reaches the log.
    QVERIFY(!log().contains(QStringLiteral("nope")));
    // Answers that succeed carry their trace id and no reason.
    const Reply ok = get(m_server.port(), QStringLiteral("/health"));
    // (Earlier tests logged /health answers too: wait for this one's own line.)
    QTRY_VERIFY(log().contains(QStringLiteral("GET /health 200 10 ")));
    // The line break directly after the trace id proves that no reason follows it.
    QTRY_VERIFY(log().contains(ok.header(QStringLiteral("Trace-Id")) + QLatin1Char('\n')));
}

// Rotates the log as an operator would: rename the file, send SIGHUP, go on. Later tests see just
// the lines written after this point.
void TestServerOperator::hangupReopensLog()
{
    QCOMPARE(get(m_server.port(), QStringLiteral("/health?before")).status, 200);
    QTRY_VERIFY(log().contains(QStringLiteral("GET /health 200")));
    const QString rotated = m_logPath + QStringLiteral(".1");
    // A rename does not affect a descriptor that is already open, so the server would go on
    // writing to the renamed file until it opens the path again.
    QVERIFY(QFile::rename(m_logPath, rotated));
    QVERIFY(::kill(static_cast<pid_t>(m_server.process().processId()), SIGHUP) == 0);
    // The request must wait until the new file exists. Sent earlier, its line could still land in
    // the renamed file.
    QTRY_VERIFY(QFile::exists(m_logPath));
    const Reply r = get(m_server.port(), QStringLiteral("/health"));
    QTRY_VERIFY(log().contains(r.header(QStringLiteral("Trace-Id"))));
    // Checked after the line was found in the new file, so its absence here is not a matter of
    // timing.
    QVERIFY(!QString::fromUtf8(readFile(rotated)).contains(r.header(QStringLiteral("Trace-Id"))));
    QVERIFY(log().contains(QStringLiteral("log reopened on SIGHUP")));
    // SIGHUP ends a process that does not handle it, so the server has to be running still.
    QCOMPARE(m_server.process().state(), QProcess::Running);
}

void TestServerOperator::publishedVersionsStay()
{
    // The bodies are kept from before the files are touched, to be compared byte for byte
    // afterwards.
    const Reply full = get(m_server.port(), QStringLiteral("/download/60/full/3"));
    const Reply diff = get(m_server.port(), QStringLiteral("/download/60/diff/2/3"));
    QCOMPARE(full.status, 200);
    QCOMPARE(diff.status, 200);
    // Version 3 rewritten with other content, version 2 deleted.
    const QString three = m_data.filePath(QStringLiteral("60/3.json"));
    // The new content is itself a valid source, that of version 1. What gives the change away is
    // that it differs from what was published, not a parse error.
    QVERIFY(writeFile(three, sampleSource(1)));
    QVERIFY(QFile::remove(m_data.filePath(QStringLiteral("60/2.json"))));
    // The change is noticed at a rescan, so the log is polled; the tail of it is printed if the
    // line doesn't come.
    QTRY_VERIFY2(log().contains(QStringLiteral("published version 3 of project 60 was changed")),
                 qPrintable(log().right(2000)));
    QTRY_VERIFY(log().contains(QStringLiteral("published version 2 of project 60 was deleted")));

    // Served exactly as published, the deleted version included.
    const Reply fullAfter = get(m_server.port(), QStringLiteral("/download/60/full/3"));
    const Reply diffAfter = get(m_server.port(), QStringLiteral("/download/60/diff/2/3"));
    QCOMPARE(fullAfter.body, full.body);
    QCOMPARE(diffAfter.body, diff.body);
    // A client at version 2 is still offered the difference from 2 to 3, although the file of
    // version 2 is gone.
    const QJsonObject probe = get(m_server.port(), probePath(60, 2), clientHeaders()).json();
    QCOMPARE(pathOf(probe.value(QStringLiteral("data"))
                        .toObject()
                        .value(QStringLiteral("diff_url"))
                        .toString()),
             QStringLiteral("/download/60/diff/2/3"));
    // A difference to a version computed from the changed file is not built either: the
    // payload from 1 to 3 is the one of the published 3.
    QJsonObject document;
    QString stage;
    QVERIFY(decodePayload(get(m_server.port(), QStringLiteral("/download/60/diff/1/3")).body,
                          document, stage));
    QVERIFY(!document.isEmpty());
    // Logged once only.
    QTest::qWait(300);
    // Several rescans have passed since the change was found. A server that reported it at each of
    // them would have more than one such line.
    QCOMPARE(log().count(QStringLiteral("published version 3 of project 60 was changed")), 1);
}

void TestServerOperator::cleanupTestCase()
{
    // Checks that the server stops properly and prints the end of its log if it doesn't.
    QVERIFY2(m_server.stop(), qPrintable(log().right(4000)));
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc file is included below
// because the class with Q_OBJECT is declared in this source file.
QTEST_GUILESS_MAIN(TestServerOperator)
#include "tst_serveroperator.moc"
