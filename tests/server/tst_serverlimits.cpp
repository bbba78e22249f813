// kpellix-server against clients that try to exhaust it: a request head without end, bodies
// trickled one byte at a time, more push streams from one address than it allows, ids
// bodies crafted to tell decryption failures apart, an operator's umask that leaves every
// file writable, and publishes whose content type should not matter.
#include "servertestsupport.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

using namespace servertest;

namespace {

// Drives a real kpellix-server over sockets and judges it by status codes, closed connections,
// resident memory, log text and file modes. initTestCase starts one server on copied sample data,
// and the options it passes set the limits that later tests count on. streamCaps and
// filesUnderOpenUmask start servers of their own, because they need other caps or another umask.
// The free helpers below build request heads, parse status lines and walk folders for loose modes.
// cleanupTestCase stops the shared server at the end.
qint64 residentKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // Files under /proc report a size of zero, so the text is read whole and split instead of
    // looping until the end of the file.
    for (const QByteArray& line : status.readAll().split('\n')) {
        // A line such as "VmRSS:     5120 kB" loses its 6-character label, is trimmed to "5120 kB"
        // and yields 5120. A process without that line gives -1, which callers must not take for a
        // size.
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Returns the request line and headers without the closing blank line, so a caller can append more
// headers and must end the head itself, or leave it unfinished on purpose as tricklingClients
// does.
QByteArray headOf(const QByteArray& method, const QString& target)
{
    QByteArray text = method + ' ' + target.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const auto headers = clientHeaders();
    for (auto it = headers.begin(); it != headers.end(); ++it)
        text += it.key().toUtf8() + ": " + it.value().toUtf8() + "\r\n";
    return text;
}

int statusOf(const QByteArray& answer)
{
    // "HTTP/1.1 " is 9 characters, so the three digits start at index 9. An empty or foreign
    // answer gives 0, which equals no status a test expects.
    return answer.startsWith("HTTP/1.1 ") ? answer.mid(9, 3).toInt() : 0;
}

// Every file and folder under `root` whose mode grants more than `fileMax` / `dirMax`.
QStringList tooOpen(const QString& root, int fileMax, int dirMax)
{
    QStringList out;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    auto check = [&](const QString& path) {
        struct stat st
        {
        };
        // lstat judges a symbolic link by its own mode, not its target's; on Linux that is 0777,
        // so a link would be listed. A path that cannot be examined is skipped.
        if (lstat(QFile::encodeName(path).constData(), &st) != 0)
            return;
        const int mode = st.st_mode & 07777;
        const int max = S_ISDIR(st.st_mode) ? dirMax : fileMax;
        // Bits beyond the maximum count, not the numeric size of the mode: 0666 against 0644
        // leaves 0022 and is listed, while 0600 leaves nothing and passes. Set-id and sticky bits
        // are inside the 07777 mask, so they are listed too.
        if ((mode & ~max) != 0)
            out << QStringLiteral("%1 %2").arg(mode, 4, 8, QLatin1Char('0')).arg(path);
    };
    // The iterator yields what is below the root but not the root itself, so that is checked
    // separately.
    check(root);
    while (it.hasNext())
        check(it.next());
    return out;
}

}  // namespace

class TestServerLimits : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void oversizedHead_data();
    void oversizedHead();
    void tricklingClients_data();
    void tricklingClients();
    void streamCaps_data();
    void streamCaps();
    void idsRefusalsLookAlike_data();
    void idsRefusalsLookAlike();
    void expectContinue();
    void filesUnderOpenUmask();
    void adminPublishContentType_data();
    void adminPublishContentType();
    void cleanupTestCase();

private:
    // Members are destroyed in reverse order, so the folders must stay declared before m_server:
    // they are then removed after the server object is gone.
    QTemporaryDir m_data;
    QTemporaryDir m_logDir;
    ServerProcess m_server;
};

void TestServerLimits::initTestCase()
{
    QVERIFY(copySample(m_data.path()));
    // Later tests depend on these values. The 2000 ms timeout is the deadline tricklingClients
    // measures, and its declared body of 900 bytes has to stay under the 1000-byte maximum. The
    // large rate capacity leaves room for the many requests made from one address.
    QVERIFY(m_server.start(m_data.path(),
                           {QStringLiteral("--rate-capacity"), QStringLiteral("100000"),
                            QStringLiteral("--header-timeout-ms"), QStringLiteral("2000"),
                            QStringLiteral("--max-body"), QStringLiteral("1000"),
                            QStringLiteral("--log"), m_logDir.filePath(QStringLiteral("log"))}));
}

void TestServerLimits::oversizedHead_data()
{
    QTest::addColumn<QByteArray>("line");
    // An upper bound on what the client sends, not an amount that must go out. For the short lines
    // it is 2000 lines of 8 bytes, 16000 bytes in total.
    QTest::addColumn<qint64>("sendAtMost");
    // Up to a gigabyte of 4,000-byte header lines, sent until the server answers.
    QTest::newRow("endless long lines")
        << QByteArray("X-Pad: " + QByteArray(4000, 'a') + "\r\n") << qint64(1) * 1024 * 1024 * 1024;
    // Short lines, few bytes in all, but more lines than a head may have.
    QTest::newRow("many short lines") << QByteArray("X-A: 1\r\n") << qint64(2000 * 8);
}

void TestServerLimits::oversizedHead()
{
    QFETCH(QByteArray, line);
    QFETCH(qint64, sendAtMost);
    const qint64 pid = m_server.process().processId();
    // Taken before the connection opens, so the growth measured at the end covers the whole
    // attempt.
    const qint64 before = residentKiB(pid);
    QVERIFY(before > 0);

    RawConnection connection(m_server.port(), RawConnection::SendMode::NoWait);
    QVERIFY(connection.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    qint64 sent = 0;
    QByteArray chunk;
    // Whole lines are gathered into blocks of at least 256 KiB to keep the number of sends low.
    // The long line has 4009 bytes, so 66 of them make a block of 264594 bytes.
    while (chunk.size() < 256 * 1024)
        chunk += line;
    // The short lines fill a block of 262144 bytes, more than their limit of 16000, so the block
    // is cut to 2000 whole lines.
    if (chunk.size() > sendAtMost)
        chunk = line.repeated(static_cast<int>(sendAtMost / line.size()));
    bool open = true;
    // Any first byte of an answer ends the sending, as does a closed connection; the byte limit is
    // the last resort.
    while (sent < sendAtMost && open && connection.received().isEmpty()) {
        if (connection.send(chunk))
            sent += chunk.size();
        else
            QTest::qWait(5);  // a full socket buffer: let the server read or answer
        open = connection.readSome(0);
    }
    // With everything sent and no answer yet, the blank line completes the head, so the wait below
    // is not for an answer to a request that is still open.
    if (sent >= sendAtMost && connection.received().isEmpty())
        QVERIFY(connection.send("\r\n"));
    // The closing brace marks the end of the JSON error body; stopping at the status line could
    // miss the code checked below.
    QVERIFY(connection.readUntil("}", 5000));
    QCOMPARE(statusOf(connection.received()), 431);
    QVERIFY(connection.received().contains("\"code\":431"));
    // The server stopped reading long before the gigabyte.
    QVERIFY2(sent < 64 * 1024 * 1024, qPrintable(QString::number(sent)));
    // The server has to drop the connection after refusing. Waiting for that also means memory is
    // read once the connection has ended.
    QTRY_VERIFY(!connection.readSome(50));
    const qint64 after = residentKiB(pid);
    // The values are in KiB, so the allowed growth is 32 MiB, far below the gigabyte the first row
    // may offer.
    QVERIFY2(after - before < 32 * 1024,
             qPrintable(QStringLiteral("%1 KiB before, %2 KiB after").arg(before).arg(after)));
    QCOMPARE(get(m_server.port(), QStringLiteral("/health")).status, 200);
}

void TestServerLimits::tricklingClients_data()
{
    QTest::addColumn<QByteArray>("start");
    QTest::addColumn<QString>("logged");
    // The head is complete and promises 900 bytes, so the server is left waiting for a body. At
    // one byte a second that body cannot finish before the deadline.
    const QByteArray bodyHead = headOf("POST", idsPath(60, 1)) +
                                "Content-Type: application/octet-stream\r\nContent-Length: 900\r\n"
                                "\r\n";
    QTest::newRow("bodies") << bodyHead << QStringLiteral("request body not complete");
    // A head past the first 16 KiB, then a byte now and then.
    const QByteArray longHead =
        headOf("GET", probePath(60, 1)) + "X-Pad: " + QByteArray(20 * 1024, 'p') + "\r\n";
    QTest::newRow("long heads") << longHead << QStringLiteral("request head not complete");
}

void TestServerLimits::tricklingClients()
{
    QFETCH(QByteArray, start);
    QFETCH(QString, logged);
    constexpr int kSlow = 40;
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < kSlow; ++i) {
        slow.push_back(
            std::make_unique<RawConnection>(m_server.port(), RawConnection::SendMode::NoWait));
        QVERIFY(slow.back()->send(start));
    }
    QElapsedTimer since;
    since.start();
    int ticks = 0;
    bool allClosed = false;
    // The loop gives up after 10 seconds, later than the 6 seconds allowed below, so a server that
    // is merely late fails with its measured time.
    while (since.elapsed() < 10000 && !allClosed) {
        // Everyone else is answered meanwhile.
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(get(m_server.port(), QStringLiteral("/health")).status, 200);
        QCOMPARE(get(m_server.port(), probePath(60, 1), clientHeaders()).status, 200);
        // One second is the limit for both requests together, measured while the slow connections
        // are still being fed.
        QVERIFY2(timer.elapsed() < 1000, qPrintable(QString::number(timer.elapsed())));
        // The first byte goes out at once, since 0 >= 0, then one is due at 1000 ms, 2000 ms and
        // so on. A late pass sends one byte per connection and catches up on the next pass.
        if (since.elapsed() >= ticks * 1000) {
            for (auto& s : slow)
                s->send(QByteArray(1, 'x'));
            ++ticks;
        }
        allClosed = true;
        // There is no early exit from this loop: every connection has to be read on each pass, or
        // its 408 answer might not be collected for the check below.
        for (auto& s : slow) {
            if (s->readSome(0))
                allClosed = false;
        }
        QTest::qWait(50);
    }
    // The deadline (2 s here, plus what 900 bytes need at the minimum rate) ends them all.
    QVERIFY(allClosed);
    QVERIFY2(since.elapsed() < 6000, qPrintable(QString::number(since.elapsed())));
    for (auto& s : slow)
        QCOMPARE(statusOf(s->received()), 408);
    // Logged with the reason.
    auto loggedCount = [&] {
        QFile log(m_logDir.filePath(QStringLiteral("log")));
        return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()).count(logged) : 0;
    };
    QTRY_VERIFY(loggedCount() >= kSlow);
}

void TestServerLimits::streamCaps_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("refusal");
    // Caps of 40 leave an eighth (5) for requests: 35 streams.
    QTest::newRow("per address") << QStringList{QStringLiteral("--max-per-address"),
                                                QStringLiteral("40")}
                                 << 429;
    QTest::newRow("in total") << QStringList{QStringLiteral("--max-connections"),
                                             QStringLiteral("40")}
                              << 503;
}

void TestServerLimits::streamCaps()
{
    QFETCH(QStringList, options);
    QFETCH(int, refusal);
    constexpr int kAllowed = 35;
    ServerProcess server;
    // A separate server carries the caps, so they do not affect the shared one. It uses the same
    // data folder but writes its own log.
    QVERIFY(server.start(m_data.path(),
                         options + QStringList{QStringLiteral("--log"),
                                               m_logDir.filePath(QStringLiteral("caps.log"))}));
    const QByteArray request =
        "GET /api/v4/push?pids=60 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Accept: text/event-stream\r\n\r\n";
    // Holding the accepted connections here keeps their streams open; dropping one would free its
    // place and spoil the count.
    std::vector<std::unique_ptr<RawConnection>> streams;
    QMap<int, int> statuses;
    // 38 attempts against 35 places should give 35 answers of 200 and 3 refusals.
    for (int i = 0; i < kAllowed + 3; ++i) {
        streams.push_back(
            std::make_unique<RawConnection>(server.port(), RawConnection::SendMode::NoWait));
        QVERIFY(streams.back()->send(request));
        QVERIFY2(streams.back()->readUntil("\r\n\r\n", 5000), qPrintable(QString::number(i)));
        const int status = statusOf(streams.back()->received());
        ++statuses[status];
        // A refused stream says why, then goes: left open, its connection would count
        // against the address like any other.
        if (status == refusal) {
            QVERIFY(streams.back()->readUntil("\"code\":" + QByteArray::number(refusal), 2000));
            streams.pop_back();
        }
        // /health still answers, whatever the streams took (the connection of the last
        // /health may still count for its address until the server has seen it close,
        // which on a loaded machine takes a while).
        QTRY_COMPARE_WITH_TIMEOUT(get(server.port(), QStringLiteral("/health")).status, 200, 10000);
    }
    QCOMPARE(statuses.value(200), kAllowed);
    QCOMPARE(statuses.value(refusal), 3);
    // A stream that closes makes room for another.
    auto openStreams = [&] {
        const QByteArray text = get(server.adminPort(), QStringLiteral("/metrics")).body;
        for (const QByteArray& line : text.split('\n')) {
            // The name and its trailing space are 26 characters, so the number starts at index 26.
            // The space also keeps a longer metric name from matching.
            if (line.startsWith("kpellix_push_streams_open "))
                return line.mid(26).toInt();
        }
        return -1;
    };
    QCOMPARE(openStreams(), kAllowed);
    // Refused connections were popped from the back, so the front one is an accepted stream.
    streams.front().reset();
    // The server notices the closed socket a little later, so the gauge is polled. The new stream
    // must wait for this, or it could still be refused.
    QTRY_COMPARE(openStreams(), kAllowed - 1);
    RawConnection next(server.port(), RawConnection::SendMode::NoWait);
    QVERIFY(next.send(request));
    QVERIFY(next.readUntil("\r\n\r\n", 5000));
    QCOMPARE(statusOf(next.received()), 200);
    QVERIFY(server.stop());
}

void TestServerLimits::idsRefusalsLookAlike_data()
{
    QTest::addColumn<QByteArray>("body");
    QByteArray badPadding = encrypt(QByteArray(20, 'f'));
    // XOR with 0xff changes the byte whatever value encryption gave it, so the result is sure to
    // differ from the original.
    badPadding[15] = static_cast<char>(badPadding[15] ^ 0xff);
    QByteArray otherKey = cipherKey();
    // One flipped bit makes a different key of the same length.
    otherKey[0] = static_cast<char>(otherKey[0] ^ 1);
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("not whole blocks") << QByteArray(17, 'z');
    QTest::newRow("bad padding") << badPadding;
    QTest::newRow("other key") << encrypt("{\"filters\":{}}", otherKey);
    QTest::newRow("good padding, not JSON") << encrypt("hello");
    // The filters key is present but holds an array, so this body gets past JSON parsing and fails
    // on its shape.
    QTest::newRow("JSON, no filters") << encrypt("{\"filters\":[1]}");
    QTest::newRow("JSON array") << encrypt("[]");
}

void TestServerLimits::idsRefusalsLookAlike()
{
    QFETCH(QByteArray, body);
    // Whatever went wrong, the answer is the one a bad padding gets: nothing tells
    // a padding error from a later one.
    QByteArray reference = encrypt(QByteArray(20, 'f'));
    reference[15] = static_cast<char>(reference[15] ^ 0xff);
    const Reply expected = post(m_server.port(), idsPath(60, 1), reference, clientHeaders());
    const Reply reply = post(m_server.port(), idsPath(60, 1), body, clientHeaders());
    // Pins the reference itself, so two equal answers of some other kind, such as a pair of 200s,
    // cannot pass as a match.
    QCOMPARE(expected.status, 400);
    QCOMPARE(reply.status, expected.status);
    QCOMPARE(reply.body, expected.body);
    QCOMPARE(reply.header(QStringLiteral("Content-Length")),
             expected.header(QStringLiteral("Content-Length")));
}

void TestServerLimits::expectContinue()
{
    // A client that waits for "100 Continue" before its body gets it, then its answer.
    const QByteArray body = idsBody({});
    RawConnection connection(m_server.port(), RawConnection::SendMode::NoWait);
    // The body is held back here although its length is announced. Sending it along would no
    // longer show that the server asks for it.
    QVERIFY(connection.send(headOf("POST", idsPath(60, 1)) +
                            "Content-Type: application/octet-stream\r\nExpect: 100-continue\r\n"
                            "Content-Length: " +
                            QByteArray::number(body.size()) + "\r\n\r\n"));
    QVERIFY(connection.readUntil("\r\n\r\n", 5000));
    QVERIFY2(connection.received().startsWith("HTTP/1.1 100 Continue\r\n\r\n"),
             connection.received().constData());
    QVERIFY(connection.send(body));
    QVERIFY(connection.readUntil("}}", 5000));
    // The interim answer, "HTTP/1.1 100 Continue" and two line ends, is 25 bytes long, so the
    // final status line starts at index 25.
    QCOMPARE(statusOf(connection.received().mid(25)), 200);
    QVERIFY(connection.received().contains("\"ids\":["));
}

void TestServerLimits::filesUnderOpenUmask()
{
    // An operator's umask of 000 must not leave data, export or log writable by all.
    QTemporaryDir work;
    const QString data = work.filePath(QStringLiteral("data"));
    const QString out = work.filePath(QStringLiteral("out"));
    const QString logFile = work.filePath(QStringLiteral("logs/server.log"));
    QVERIFY(QDir().mkpath(data));
    QVERIFY(QDir().mkpath(work.filePath(QStringLiteral("logs"))));
    QFile source(work.filePath(QStringLiteral("source.json")));
    QVERIFY(source.open(QIODevice::WriteOnly));
    source.write(sampleSource(1));
    source.close();

    // The umask belongs to the whole process and is inherited by the programs started below. No
    // QVERIFY may stand between here and the restore: a failing one returns at once and would
    // leave the umask at 0 for later tests. Results are kept in variables and checked afterwards.
    const mode_t saved = umask(0);
    auto run = [&](const QStringList& arguments) {
        QProcess process;
        process.start(serverBinary(), arguments);
        return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit &&
               process.exitCode() == 0;
    };
    const bool published =
        run({QStringLiteral("publish"), QStringLiteral("--data"), data, QStringLiteral("--project"),
             QStringLiteral("60"), source.fileName()});
    ServerProcess server;
    const bool started = server.start(data, {QStringLiteral("--log"), logFile});
    // Without a running server this stays 0, so the later check fails instead of a request going
    // to a port nobody serves.
    const qint64 served = started ? adminPublish(server.adminPort(), 60, sampleSource(2)) : 0;
    const bool stopped = started && server.stop();
    const bool exported =
        run({QStringLiteral("export"), QStringLiteral("--data"), data, QStringLiteral("--out"), out,
             QStringLiteral("--base-url"), QStringLiteral("https://cdn.example")});
    umask(saved);
    QVERIFY(published);
    QVERIFY(started);
    QVERIFY(served > 0);
    QVERIFY(stopped);
    QVERIFY(exported);
    // An empty log or export folder would pass the mode check without proving anything, so both
    // must have content first.
    QVERIFY(QFileInfo(logFile).size() > 0);
    QVERIFY(QDir(out).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size() > 0);
    QStringList open = tooOpen(data, 0644, 0755) + tooOpen(out, 0644, 0755) +
                       tooOpen(work.filePath(QStringLiteral("logs")), 0644, 0755);
    QVERIFY2(open.isEmpty(), qPrintable(open.join(QLatin1Char('\n'))));
}

void TestServerLimits::adminPublishContentType_data()
{
    QTest::addColumn<QString>("contentType");
    QTest::newRow("json") << QStringLiteral("application/json");
    QTest::newRow("form") << QStringLiteral("application/x-www-form-urlencoded");
    QTest::newRow("multipart") << QStringLiteral("multipart/form-data; boundary=xyz");
    QTest::newRow("text") << QStringLiteral("text/plain");
}

void TestServerLimits::adminPublishContentType()
{
    QFETCH(QString, contentType);
    // Well over 8 KiB, as any real project's source is.
    QByteArray source = sampleSource(3);
    const int index = source.lastIndexOf('}');
    QVERIFY(index > 0);
    // Spaces before the last brace leave the JSON meaning unchanged but add 20480 to 20991 bytes.
    // The part taken from the hash varies the length with the content type. The source far exceeds
    // the 1000 bytes given as --max-body and is still expected to be accepted on the admin port.
    source.insert(index, QByteArray(20 * 1024 + qHash(contentType) % 512, ' '));
    const Reply reply = post(m_server.adminPort(), QStringLiteral("/admin/publish?project=60"),
                             source, {}, contentType);
    QVERIFY2(reply.status == 200, reply.body.constData());
    // A missing or non-numeric "ver" converts to 0, so this also fails when the answer lacks a
    // version.
    QVERIFY(reply.json().value(QStringLiteral("ver")).toDouble() > 0);
}

void TestServerLimits::cleanupTestCase()
{
    QVERIFY2(m_server.stop(), qPrintable(m_server.stderrText().right(4000)));
}

QTEST_GUILESS_MAIN(TestServerLimits)
#include "tst_serverlimits.moc"
