// The request log alone: a line is in the file when request() returns (the answer leaves
// after it), in order with the notes, a rotation leaves earlier lines in the rotated file,
// and a line reads the same from either kind of string, whatever the path holds.
#include "http/requestlog.h"

#include <QFile>
#include <QRegularExpression>
#include <QtTest>

#include <string>

using kserver::RequestLog;

namespace {

// A file that cannot be opened reads as empty text, so a check that something is absent would pass
// on a missing file too; pair it with a check that something is present.
QString readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

}  // namespace

// Each test writes to a log in its own temporary folder and reads the file back through a second
// handle, so it sees what reached the file and not what the log object may still hold.
class TestServerRequestLog : public QObject
{
    Q_OBJECT

private slots:
    void lineIsWrittenAtOnce();
    void notesFollowEarlierLines();
    void rotationKeepsEarlierLines();
    void lineForm_data();
    void lineForm();
};

void TestServerRequestLog::lineIsWrittenAtOnce()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("log"));
    RequestLog log;
    QVERIFY(log.open(path));
    log.request(std::string("127.0.0.1"), std::string("GET"), std::string("/health"), 200, 10, 0.5,
                std::string("t-1"));
    // The log is still open here, so a line kept in a buffer until close would not be found. The
    // leading space is the one after the time stamp.
    QVERIFY(readAll(path).contains(QStringLiteral(" 127.0.0.1 GET /health 200 10 0.5ms t-1\n")));
}

void TestServerRequestLog::notesFollowEarlierLines()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("log"));
    RequestLog log;
    QVERIFY(log.open(path));
    for (int i = 0; i < 3; ++i)
        log.request(QStringLiteral("::1"), QStringLiteral("GET"), QStringLiteral("/r%1").arg(i),
                    200, 1, 1.0);
    log.note(QStringLiteral("stopping"));
    const QString text = readAll(path);
    const int note = text.indexOf(QStringLiteral(" stopping\n"));
    // Above 0 and not just found: the time stamp of the first line comes before any note text.
    QVERIFY2(note > 0, qPrintable(text));
    for (int i = 0; i < 3; ++i) {
        const int line = text.indexOf(QStringLiteral(" GET /r%1 ").arg(i));
        QVERIFY2(line >= 0 && line < note, qPrintable(text));
    }
}

void TestServerRequestLog::rotationKeepsEarlierLines()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("log"));
    const QString rotated = path + QStringLiteral(".1");
    RequestLog log;
    QVERIFY(log.open(path));
    log.request(std::string("127.0.0.1"), std::string("GET"), std::string("/before"), 200, 1, 1,
                std::string("t-before"));
    // The log still has the file open, and on POSIX systems an open file follows its rename.
    // Without reopen() the next line would land in the rotated file, which the checks below would
    // show.
    QVERIFY(QFile::rename(path, rotated));
    QVERIFY(log.reopen());
    log.request(std::string("127.0.0.1"), std::string("GET"), std::string("/after"), 200, 1, 1,
                std::string("t-after"));
    QVERIFY(readAll(rotated).contains(QStringLiteral("/before")));
    QVERIFY(!readAll(rotated).contains(QStringLiteral("/after")));
    QVERIFY(readAll(path).contains(QStringLiteral("/after")));
    QVERIFY(!readAll(path).contains(QStringLiteral("/before")));
}

// The tail is all that follows the time stamp, line end included. The duration passed as 12.34 is
// expected with one decimal, and an empty reason leaves no quotes behind.
void TestServerRequestLog::lineForm_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("tail");
    QTest::newRow("plain") << QByteArray("/api/v4/project/60/ver") << QString()
                           << QStringLiteral(
                                  " 10.0.0.7 GET /api/v4/project/60/ver 404 42 12.3ms abc-1\n");
    // If the line were built with chained QString::arg calls, a %1 inside the path would be filled
    // by a later argument.
    QTest::newRow("placeholders stay text")
        << QByteArray("/a%1b%2") << QString()
        << QStringLiteral(" 10.0.0.7 GET /a%1b%2 404 42 12.3ms abc-1\n");
    // A raw line break would split the entry in two, and a double quote would end the quoted
    // reason early. Control characters become ? and double quotes become single ones.
    QTest::newRow("control characters")
        << QByteArray("/a\nb\x7f") << QStringLiteral("bad \"x\"\r")
        << QStringLiteral(" 10.0.0.7 GET /a?b? 404 42 12.3ms abc-1 \"bad 'x'?\"\n");
    // The two UTF-8 bytes c3 a9 must come back as the one character U+00E9, from the byte string
    // as from the QString.
    QTest::newRow("not ASCII") << QByteArray("/caf\xc3\xa9") << QStringLiteral("unknown project")
                               << QStringLiteral(
                                      " 10.0.0.7 GET /caf\u00e9 404 42 12.3ms abc-1 "
                                      "\"unknown project\"\n");
}

void TestServerRequestLog::lineForm()
{
    QFETCH(QByteArray, path);
    QFETCH(QString, reason);
    QFETCH(QString, tail);
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("log"));
    {
        // The same values go in once as std::string and once as QString, and both lines are held
        // to the same tail.
        RequestLog log;
        QVERIFY(log.open(file));
        log.request(std::string("10.0.0.7"), std::string("GET"), path.toStdString(), 404, 42, 12.34,
                    std::string("abc-1"), reason);
        log.request(QStringLiteral("10.0.0.7"), QStringLiteral("GET"), QString::fromUtf8(path), 404,
                    42, 12.34, QStringLiteral("abc-1"), reason);
    }
    const QStringList lines = readAll(file).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Also fails if a line break from the path or the reason got through, as that would make more
    // than two lines.
    QCOMPARE(lines.size(), 2);
    static const QRegularExpression time(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$"));
    for (const QString& line : lines) {
        // The stamp takes 24 characters: 10 for the date, T, 12 for the time with milliseconds,
        // and Z.
        QVERIFY2(time.match(line.left(24)).hasMatch(), qPrintable(line));
        // split() took the line end away, so it is put back to match the tail.
        QCOMPARE(line.mid(24) + QLatin1Char('\n'), tail);
    }
}

QTEST_GUILESS_MAIN(TestServerRequestLog)
#include "tst_serverrequestlog.moc"
