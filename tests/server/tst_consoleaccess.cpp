// The access rules of the admin listener and the console's records, one class at a time:
// the token file, the admission of token and session requests (origin and anti-forgery
// checks), the audit log, the traffic window, and the push hub's forced announcement.
#include "console/adminaccess.h"
#include "console/admintokens.h"
#include "console/auditlog.h"
#include "console/trafficwindow.h"
#include "http/httprequest.h"
#include "http/httpresponse.h"
#include "push/pushhub.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace kserver;

namespace {

// Both tokens are longer than the 16 characters the loader asks for (22 and 20), so tests that use
// them fail only for the reason under test.
const QByteArray kAlice = "alice-0123456789abcdef";
const QByteArray kBob = "bob-fedcba9876543210";

bool writeFile(const QString& path, const QByteArray& text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

HttpRequest request(const std::string& method, const QList<QPair<QByteArray, QByteArray>>& headers)
{
    HttpRequest req;
    req.method = method;
    req.target = "/admin/publish?project=60";
    req.splitTarget();
    req.headers.emplace_back("host", "127.0.0.1:4000");
    for (const auto& h : headers)
        req.headers.emplace_back(h.first.toLower().toStdString(), h.second.toStdString());
    return req;
}

}  // namespace

// Qt Test runs each private slot as a test and calls the slot of the same name ending in _data
// first, to fill its table of rows. One object serves all tests, so m_dir is shared and the tests
// use different file names in it; those that run a server or write an audit log have a folder of
// their own.
class TestConsoleAccess : public QObject
{
    Q_OBJECT

private:
    // Loads a table with both operators from a file written anew on each call. The comment, the
    // blank line and the extra spaces around bob are deliberate, so each user of this helper also
    // depends on the loader coping with them. A failure only prints a warning here; the checks in
    // the calling test then fail.
    AdminTokens tokens()
    {
        AdminTokens t;
        QString error;
        const QString path = m_dir.filePath(QStringLiteral("tokens"));
        if (!writeFile(path, "# operators\nalice " + kAlice + "\n\n  bob   " + kBob + "  \n") ||
            !t.load(path, error))
            qWarning("%s", qPrintable(error));
        return t;
    }

    QTemporaryDir m_dir;

private slots:
    void tokenFile_data();
    void tokenFile();
    void operatorOfToken();
    void defaultTokenFile();
    void admission_data();
    void admission();
    void loginFromForeignOrigin();
    void auditNewestFirst();
    void trafficWindowForgetsOldMinutes();
    void forcedAnnouncementRepeatsVersion();
    void serverRefusesBadTokenFile_data();
    void serverRefusesBadTokenFile();
    void serverMakesItsTokenFile();
};

void TestConsoleAccess::tokenFile_data()
{
    // Each row is a whole token file. The error column holds just a part of the expected message,
    // so the rest of the wording may change freely.
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("entries");  // -1: refused
    QTest::addColumn<QString>("error");
    QTest::newRow("two entries, comments, blanks")
        << QByteArray("# x\nalice " + kAlice + "\n\nbob " + kBob + "\n") << 2 << QString();
    QTest::newRow("no token") << QByteArray("alice\n") << -1 << QStringLiteral("line 1");
    QTest::newRow("three fields") << QByteArray("alice " + kAlice + " more\n") << -1
                                  << QStringLiteral("expected \"name token\"");
    QTest::newRow("short token") << QByteArray("# c\nalice short\n") << -1
                                 << QStringLiteral("line 2: the token is shorter");
    // Two different tokens under one name are refused, since the audit trail could not tell their
    // holders apart. The message may give the name, but not the tokens.
    QTest::newRow("name twice") << QByteArray("a " + kAlice + "\na " + kBob + "\n") << -1
                                << QStringLiteral("the name a is used twice");
    QTest::newRow("only comments")
        << QByteArray("# nothing\n\n") << -1 << QStringLiteral("holds no token");
}

void TestConsoleAccess::tokenFile()
{
    QFETCH(QByteArray, text);
    QFETCH(int, entries);
    QFETCH(QString, error);
    // The row's tag becomes part of the file name, so no row reads what another one wrote.
    const QString path = m_dir.filePath(QStringLiteral("tokens-%1").arg(QTest::currentDataTag()));
    QVERIFY(writeFile(path, text));
    AdminTokens t;
    QString why;
    // load() must return true exactly for the rows with a count of 0 or more; -1 marks a file to
    // be refused.
    QCOMPARE(t.load(path, why), entries >= 0);
    if (entries >= 0) {
        QCOMPARE(t.size(), entries);
    } else {
        QVERIFY2(why.contains(error), qPrintable(why));
        // The reason never repeats a token.
        QVERIFY(!why.contains(QString::fromLatin1(kAlice)) &&
                !why.contains(QString::fromLatin1(kBob)));
    }
}

void TestConsoleAccess::operatorOfToken()
{
    const AdminTokens t = tokens();
    QCOMPARE(t.operatorFor(kAlice.toStdString()), QStringLiteral("alice"));
    QCOMPARE(t.operatorFor(kBob.toStdString()), QStringLiteral("bob"));
    QVERIFY(t.operatorFor("").isEmpty());
    // Only the whole token counts. One character less and one more are both refused, which rules
    // out a comparison by prefix in either direction. The operator's name alone is no token
    // either.
    QVERIFY(t.operatorFor(kAlice.left(kAlice.size() - 1).toStdString()).isEmpty());
    QVERIFY(t.operatorFor((kAlice + "x").toStdString()).isEmpty());
    QVERIFY(t.operatorFor("alice").isEmpty());
    QString error;
    AdminTokens missing;
    // A file that cannot be opened is an error with a reason of its own, and does not pass as an
    // empty table.
    QVERIFY(!missing.load(m_dir.filePath(QStringLiteral("absent")), error));
    QVERIFY2(error.contains(QStringLiteral("cannot read")), qPrintable(error));
}

void TestConsoleAccess::defaultTokenFile()
{
    const QString path = m_dir.filePath(QStringLiteral("admin-token"));
    bool created = false;
    QString error;
    QVERIFY2(AdminTokens::ensureDefault(path, created, error), qPrintable(error));
    QVERIFY(created);
    const QFile::Permissions mode = QFileInfo(path).permissions();
    QVERIFY(mode & QFile::ReadOwner);
    // Neither the group nor others may read or write the file, as it holds the token in plain
    // text. The mask leaves the owner's bits out, and they are checked above.
    QCOMPARE(mode & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
             QFile::Permissions());
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray first = file.readAll();
    // The file is one line: "admin " with 6 characters, a token of 64 and the newline, 71 bytes in
    // all. The mid(6, 64) below cuts out just the token.
    QVERIFY2(first.startsWith("admin ") && first.size() == 6 + 64 + 1, first.constData());
    file.close();
    AdminTokens t;
    QVERIFY(t.load(path, error));
    QCOMPARE(t.operatorFor(first.mid(6, 64).toStdString()), QStringLiteral("admin"));
    // A second start keeps the file (and so the operator's token).
    QVERIFY(AdminTokens::ensureDefault(path, created, error));
    // created still holds true from the first call, so this also checks that ensureDefault() sets
    // it back when the file exists.
    QVERIFY(!created);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), first);
}

void TestConsoleAccess::admission_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("auth");  // "bearer:<token>", "session", "" (none)
    QTest::addColumn<QByteArray>("origin");
    QTest::addColumn<QByteArray>("referer");
    QTest::addColumn<QByteArray>("fetchSite");
    QTest::addColumn<bool>("withCsrf");
    QTest::addColumn<int>("status");  // 0: admitted
    QTest::addColumn<QString>("operatorName");

    const QByteArray self = "http://127.0.0.1:4000";
    // No credentials at all give 401. The 403 rows below have a valid token or session but fail a
    // check on where the request comes from.
    QTest::newRow("nothing") << QByteArray("GET") << QByteArray() << QByteArray() << QByteArray()
                             << QByteArray() << false << 401 << QString();
    QTest::newRow("token get") << QByteArray("GET") << QByteArray("bearer:" + kAlice)
                               << QByteArray() << QByteArray() << QByteArray() << false << 0
                               << "alice";
    // A token request needs neither an Origin nor the anti-forgery value, even for a POST: a
    // browser does not add a bearer token by itself, and command-line tools send no Origin.
    QTest::newRow("token post, no origin")
        << QByteArray("POST") << QByteArray("bearer:" + kBob) << QByteArray() << QByteArray()
        << QByteArray() << false << 0 << "bob";
    QTest::newRow("unknown token")
        << QByteArray("GET") << QByteArray("bearer:" + kAlice + "0") << QByteArray() << QByteArray()
        << QByteArray() << false << 401 << QString();
    // The token is valid here. An Origin that is present and foreign is refused all the same, with
    // 403 and not 401.
    QTest::newRow("token from a foreign origin")
        << QByteArray("POST") << QByteArray("bearer:" + kAlice) << QByteArray("http://evil.example")
        << QByteArray() << QByteArray() << false << 403 << QString();
    // Reading with a session works without origin and anti-forgery value. The rows after this one
    // show that POST and DELETE need more.
    QTest::newRow("session get") << QByteArray("GET") << QByteArray("session") << QByteArray()
                                 << QByteArray() << QByteArray() << false << 0 << "alice";
    QTest::newRow("session post, own origin and csrf")
        << QByteArray("POST") << QByteArray("session") << self << QByteArray()
        << QByteArray("same-origin") << true << 0 << "alice";
    // Without an Origin header the Referer can prove where the request comes from; its path does
    // not matter, only the origin part.
    QTest::newRow("session post, referer and csrf")
        << QByteArray("POST") << QByteArray("session") << QByteArray()
        << QByteArray(self + "/console/") << QByteArray() << true << 0 << "alice";
    QTest::newRow("session post without csrf")
        << QByteArray("POST") << QByteArray("session") << self << QByteArray() << QByteArray()
        << false << 403 << QString();
    QTest::newRow("session post from another port")
        << QByteArray("POST") << QByteArray("session") << QByteArray("http://127.0.0.1:4001")
        << QByteArray() << QByteArray() << true << 403 << QString();
    // Browsers send the word "null" as Origin for pages without a usable one, such as sandboxed
    // frames. It must not be treated like an absent header.
    QTest::newRow("session post, null origin")
        << QByteArray("POST") << QByteArray("session") << QByteArray("null") << QByteArray()
        << QByteArray() << true << 403 << QString();
    // With neither header there is no proof of the source, so even the right anti-forgery value is
    // not enough for a session.
    QTest::newRow("session post, no origin, no referer")
        << QByteArray("POST") << QByteArray("session") << QByteArray() << QByteArray()
        << QByteArray() << true << 403 << QString();
    // The appended 0 turns the port into 40000, so the Referer begins with the console's own
    // origin as text but belongs to another one. A plain prefix comparison would admit it.
    QTest::newRow("session post, referer of a look-alike host")
        << QByteArray("POST") << QByteArray("session") << QByteArray()
        << QByteArray(self + "0/console/") << QByteArray() << true << 403 << QString();
    // Origin and anti-forgery value are both right, but the browser's own statement that the
    // request is cross-site decides.
    QTest::newRow("session post, cross-site fetch")
        << QByteArray("POST") << QByteArray("session") << self << QByteArray()
        << QByteArray("cross-site") << true << 403 << QString();
    QTest::newRow("session delete without csrf")
        << QByteArray("DELETE") << QByteArray("session") << self << QByteArray() << QByteArray()
        << false << 403 << QString();
}

// Each row logs in afresh, fetches the session's anti-forgery value with a GET, builds the request
// from the row's columns and compares the verdict. Rows with a session then log out and check that
// the same cookie no longer works.
void TestConsoleAccess::admission()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, auth);
    QFETCH(QByteArray, origin);
    QFETCH(QByteArray, referer);
    QFETCH(QByteArray, fetchSite);
    QFETCH(bool, withCsrf);
    QFETCH(int, status);
    QFETCH(QString, operatorName);

    AdminAccess access(tokens());
    // A session as the console's login makes it.
    HttpResponse loggedIn;
    QString who;
    bool forbidden = true;
    QVERIFY(access.login(request("POST", {{"Origin", "http://127.0.0.1:4000"}}),
                         kAlice.toStdString(), loggedIn, who, forbidden));
    QCOMPARE(who, QStringLiteral("alice"));
    const std::string cookie = loggedIn.get_header_value("Set-Cookie");
    // HttpOnly keeps scripts from reading the cookie, and SameSite=Strict keeps browsers from
    // sending it with requests that come from other sites.
    QVERIFY(cookie.find("HttpOnly") != std::string::npos &&
            cookie.find("SameSite=Strict") != std::string::npos);
    // Set-Cookie carries attributes after the first semicolon. A browser sends back only the
    // name=value pair before it, so the test does the same.
    const std::string session = cookie.substr(0, cookie.find(';'));
    // The session cookie comes second on purpose: it must be found among others in the header.
    HttpRequest probe =
        request("GET", {{"Cookie", QByteArray::fromStdString("other=1; " + session)}});
    AdminAccess::Grant grant;
    HttpResponse res;
    // A GET needs no anti-forgery value, and its grant hands the value out. This is how it is
    // obtained for the later POST and DELETE.
    QVERIFY(access.admit(probe, res, grant));
    const QByteArray csrf = grant.csrf;
    QCOMPARE(csrf.size(), 64);

    QList<QPair<QByteArray, QByteArray>> headers;
    if (auth.startsWith("bearer:"))
        headers.append({"Authorization", "Bearer " + auth.mid(7)});
    else if (auth == "session")
        headers.append({"Cookie", QByteArray::fromStdString(session)});
    if (!origin.isEmpty())
        headers.append({"Origin", origin});
    if (!referer.isEmpty())
        headers.append({"Referer", referer});
    if (!fetchSite.isEmpty())
        headers.append({"Sec-Fetch-Site", fetchSite});
    if (withCsrf)
        headers.append({"X-Kpellix-Csrf", csrf});
    HttpResponse answer;
    AdminAccess::Grant granted;
    QCOMPARE(access.admit(request(method.toStdString(), headers), answer, granted), status == 0);
    if (status == 0) {
        QCOMPARE(granted.operatorName, operatorName);
    } else {
        QCOMPARE(answer.status, status);
        // A refusal must not echo the token, not even when the request carried a valid one.
        QVERIFY(answer.body.find(kAlice.toStdString()) == std::string::npos);
    }

    // After logout the session is gone.
    if (auth == "session") {
        HttpResponse out;
        access.logout(request("POST", {{"Cookie", QByteArray::fromStdString(session)}}), out);
        HttpResponse after;
        // This is the very request that was admitted above, so the refusal can only come from the
        // logout. Clearing the cookie in the browser would not be enough; the session has to end
        // on the server as well.
        QVERIFY(!access.admit(probe, after, granted));
        QCOMPARE(after.status, 401);
    }
}

void TestConsoleAccess::loginFromForeignOrigin()
{
    AdminAccess access(tokens());
    HttpResponse res;
    QString who;
    // Set to the opposite of what the first call must report. The second call in turn starts with
    // true and has to set it to false, so login() must write the flag in both cases.
    bool forbidden = false;
    QVERIFY(!access.login(request("POST", {{"Origin", "http://127.0.0.1:9"}}), kAlice.toStdString(),
                          res, who, forbidden));
    QVERIFY(forbidden);
    QVERIFY(!res.has_header("Set-Cookie"));
    // Right origin, wrong token: login fails too, but is not marked as forbidden. The caller can
    // thus tell a mistyped token from a request out of a foreign page. Neither failure may set a
    // cookie.
    QVERIFY(!access.login(request("POST", {{"Origin", "http://127.0.0.1:4000"}}),
                          "wrong-token-value", res, who, forbidden));
    QVERIFY(!forbidden);
    QVERIFY(!res.has_header("Set-Cookie"));
}

void TestConsoleAccess::auditNewestFirst()
{
    QTemporaryDir data;
    AuditLog log(data.path());
    QString error;
    for (int v = 1; v <= 3; ++v)
        QVERIFY2(log.append(QJsonObject{{QStringLiteral("action"), QStringLiteral("publish")},
                                        {QStringLiteral("ver"), v}},
                            error),
                 qPrintable(error));
    // A damaged line is skipped, the others stay readable.
    QFile file(log.path());
    // The broken line is written past the log's own append(). It ends in a newline, so the next
    // entry begins on a line of its own.
    QVERIFY(file.open(QIODevice::Append));
    file.write("{not json\n");
    file.close();
    QVERIFY(log.append(QJsonObject{{QStringLiteral("ver"), 4}}, error));
    // Entries 1, 2, 3, the broken line and 4 are in the file. The newest three are 4, 3 and 2: the
    // broken line is not returned and does not use up one of the three places.
    const QJsonArray newest = log.newest(3);
    QCOMPARE(newest.size(), 3);
    QCOMPARE(newest.at(0).toObject().value(QStringLiteral("ver")).toInt(), 4);
    QCOMPARE(newest.at(1).toObject().value(QStringLiteral("ver")).toInt(), 3);
    QCOMPARE(newest.at(2).toObject().value(QStringLiteral("ver")).toInt(), 2);
    // The entries were appended without a time, so the log adds it; the Z marks it as UTC.
    QVERIFY(newest.at(0).toObject().value(QStringLiteral("time")).toString().endsWith('Z'));
    QCOMPARE(QFileInfo(log.path()).permissions() & (QFile::ReadOther | QFile::ReadGroup),
             QFile::Permissions());
}

void TestConsoleAccess::trafficWindowForgetsOldMinutes()
{
    TrafficWindow window;
    // A multiple of 60'000 ms (exactly 30'000'000 minutes), so the moment is the start of a
    // minute. One second later is still the same minute, and t0 + 60'000 is the first moment of
    // the next. Another start value could split the two probe requests over two buckets.
    const qint64 t0 = 1'800'000'000'000;
    window.record("probe", 200, t0);
    window.record("probe", 503, t0 + 1000);
    window.record("ids", 429, t0 + 60'000);
    QJsonArray now = window.snapshot(t0 + 60'000);
    QCOMPARE(now.size(), 2);
    // In the order the endpoints were first seen.
    const QJsonObject probe = now.at(0).toObject();
    const QJsonObject ids = now.at(1).toObject();
    QCOMPARE(ids.value(QStringLiteral("endpoint")).toString(), QStringLiteral("ids"));
    QCOMPARE(probe.value(QStringLiteral("endpoint")).toString(), QStringLiteral("probe"));
    QCOMPARE(probe.value(QStringLiteral("requests")).toInt(), 2);
    QCOMPARE(probe.value(QStringLiteral("errors")).toInt(), 1);
    // One error out of two requests gives 0.5. The 429 of the other endpoint counts as an error as
    // well as the 503 here.
    QCOMPARE(probe.value(QStringLiteral("error_rate")).toDouble(), 0.5);
    QCOMPARE(probe.value(QStringLiteral("per_minute")).toArray().size(), TrafficWindow::kMinutes);
    QCOMPARE(ids.value(QStringLiteral("errors")).toInt(), 1);
    // Ten minutes on, the first minute has left the window (its bucket is reused).
    window.record("probe", 200, t0 + 10 * 60'000);
    now = window.snapshot(t0 + 10 * 60'000);
    // Looked up by name and not by position, as the request of the second minute may still be in
    // the window. Only the new probe request may count: 1 request and no error, where the first
    // minute had 2 and 1.
    for (const QJsonValue& v : now) {
        if (v.toObject().value(QStringLiteral("endpoint")).toString() == QLatin1String("probe")) {
            QCOMPARE(v.toObject().value(QStringLiteral("requests")).toInt(), 1);
            QCOMPARE(v.toObject().value(QStringLiteral("errors")).toInt(), 0);
        }
    }
    // After thirty minutes without a request nothing is left to count, and endpoints with no
    // requests in the window are left out instead of being listed with zeros.
    QCOMPARE(window.snapshot(t0 + 30 * 60'000).size(), 0);
}

void TestConsoleAccess::forcedAnnouncementRepeatsVersion()
{
    PushHub hub;
    const qint64 first = hub.noteVersion(60, 3);
    QVERIFY(first > 0);
    // The same version a second time is no news: the hub returns 0 and makes no event. This is the
    // case that forceAnnounce() exists to get around.
    QCOMPARE(hub.noteVersion(60, 3), qint64(0));
    const qint64 forced = hub.forceAnnounce(60, 3);
    QVERIFY(forced > first);
    // The cursor stands just behind the first announcement, so the list must hold the forced one
    // alone. Had the repeated noteVersion() made an event, there would be two.
    qint64 cursor = hub.cursorAfter(first);
    QList<QByteArray> events;
    hub.eventsAfter({60}, cursor, events);
    QCOMPARE(events.size(), 1);
    QCOMPARE(events.at(0), PushHub::sseEvent(forced, 60, 3));
    // Version 0 means there is nothing published to announce, so even a forced call returns 0.
    QCOMPARE(hub.forceAnnounce(60, 0), qint64(0));
}

void TestConsoleAccess::serverRefusesBadTokenFile_data()
{
    QTest::addColumn<QByteArray>("text");  // empty: no file at all
    QTest::addColumn<QString>("error");
    QTest::newRow("missing file") << QByteArray() << QStringLiteral("cannot read admin token file");
    // The token has 10 characters, less than the 16 required. Its digits are also what the test
    // looks for in the output, to be sure that the message does not show the token.
    QTest::newRow("short token") << QByteArray("alice 0123456789\n")
                                 << QStringLiteral("line 1: the token is shorter than 16");
    QTest::newRow("no entry") << QByteArray("# none yet\n") << QStringLiteral("holds no token");
}

// Starts the real server on a token file it must reject and expects it to end by itself. An admin
// port that opened without usable tokens would leave the process running, and the wait below would
// fail.
void TestConsoleAccess::serverRefusesBadTokenFile()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, error);
    QTemporaryDir dir;
    const QString tokens = dir.filePath(QStringLiteral("tokens"));
    if (!text.isEmpty())
        QVERIFY(writeFile(tokens, text));
    QProcess server;
    server.start(qEnvironmentVariable("KPELLIX_BIN_DIR") + QStringLiteral("/kpellix-server"),
                 {QStringLiteral("serve"), QStringLiteral("--data"), dir.path(),
                  QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--admin-port"),
                  QStringLiteral("0"), QStringLiteral("--admin-token-file"), tokens});
    QVERIFY(server.waitForFinished(20000));
    QCOMPARE(server.exitCode(), 2);
    const QString said = QString::fromUtf8(server.readAllStandardError());
    // The message must give both the reason and the path, so that the operator knows which file to
    // correct.
    QVERIFY2(said.contains(error) && said.contains(tokens), qPrintable(said));
    QVERIFY(!said.contains(QStringLiteral("0123456789")));
    // Nothing on standard output means that no "listening" line was printed, which callers would
    // take as a sign that the server is ready.
    QVERIFY(server.readAllStandardOutput().isEmpty());
}

// Without a token file option the server makes its own in the data folder. The test follows that
// token from the file through all that the server writes, where it may not appear.
void TestConsoleAccess::serverMakesItsTokenFile()
{
    QTemporaryDir dir;
    const QString log = dir.filePath(QStringLiteral("server.log"));
    const QString data = dir.filePath(QStringLiteral("data"));
    QVERIFY(QDir().mkpath(data));
    QProcess server;
    server.start(qEnvironmentVariable("KPELLIX_BIN_DIR") + QStringLiteral("/kpellix-server"),
                 {QStringLiteral("serve"), QStringLiteral("--data"), data, QStringLiteral("--port"),
                  QStringLiteral("0"), QStringLiteral("--admin-port"), QStringLiteral("0"),
                  QStringLiteral("--log"), log});
    QVERIFY(server.waitForStarted(10000));
    QByteArray out;
    // Each read empties the process's buffer, so the pieces are added up in out until the awaited
    // words are complete. The token file line must be there by then too, as the check below does
    // not wait for it.
    QTRY_VERIFY_WITH_TIMEOUT((out += server.readAllStandardOutput()).contains("admin listening"),
                             20000);
    const QString path = QDir(data).absoluteFilePath(QStringLiteral("admin-token"));
    QVERIFY2(out.contains("admin token file " + path.toUtf8() + '\n'), out.constData());
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray token = file.readAll().simplified().split(' ').value(1);
    QCOMPARE(token.size(), 64);
    QCOMPARE(QFileInfo(path).permissions() & (QFile::ReadGroup | QFile::ReadOther),
             QFile::Permissions());
    // The server is ended before its log is read, so the log is complete. Exit code 0 shows that
    // the terminate signal leads to an orderly end.
    server.terminate();
    QVERIFY(server.waitForFinished(20000));
    QCOMPARE(server.exitCode(), 0);
    QFile written(log);
    QVERIFY(written.open(QIODevice::ReadOnly));
    // Log file, standard error and standard output are searched together: the path of the new file
    // must be mentioned in one of them, the token itself in none.
    const QByteArray logged = written.readAll() + server.readAllStandardError() + out;
    QVERIFY2(logged.contains("created the admin token file " + path.toUtf8()), logged.constData());
    QVERIFY(!logged.contains(token));
}

QTEST_GUILESS_MAIN(TestConsoleAccess)
#include "tst_consoleaccess.moc"
