// Host logger: the line format, one line per call from many threads, size-bounded
// rotation.
#include "khosttestmain.h"
#include "khosttestruntime.h"

#include <applib/kxloggerlite.h>
#include <khost/hostruntime.h>

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <memory>
#include <thread>
#include <vector>

using khost::HostRuntime;

namespace {

// Reads the whole file and splits it at '\n'. A file that can't be opened gives an empty list, the
// same as an empty file, so a test that needs the log to exist must check that itself.
QList<QByteArray> linesOf(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> lines = f.readAll().split('\n');
    // A log that ends in a newline leaves one empty piece after the split: "a\nb\n" gives "a", "b"
    // and "". Only that last piece goes. An empty line elsewhere stays in the list and then fails
    // the match against kLine.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// Groups: 1 UTC time, 2 process id, 3 thread id, 4 level, 5 tag, 6 message. The tag group excludes
// colons, so it ends at the first one and a message such as "KProject::start@13, error: no switch"
// lands whole in group 6. Both ends are anchored, so two lines run together or a cut prefix do not
// match.
const QRegularExpression kLine(QStringLiteral(
    R"(^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z) pid (\d+) tid (\d+) (INFO|WARN) ([^:]+): (.*)$)"));

}  // namespace

// Each test opens a new home in the shared runtime, writes through the static KxLoggerLite calls
// and then reads the log file back with linesOf and kLine. Rotation limits and the observer belong
// to that shared runtime, not to a test object, so a test that changes them has to leave them
// reset.
class TestKxLoggerLite : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    // Counted up before use, so the homes are home1, home2 and so on, and no test or data row
    // reads lines an earlier one logged.
    int m_homes = 0;

    // A failed QVERIFY in here returns from this helper only. The failure is recorded, but the
    // calling test goes on with its next line.
    void freshHome()
    {
        QVERIFY(khosttest::runtime().open(m_dir.filePath(QStringLiteral("home%1").arg(++m_homes))));
    }

private slots:
    // Runs after every test and every data row, also after a failed one, so the small limits of
    // the rotation tests do not reach the next test.
    void cleanup() { khosttest::runtime().setLogRotation(5 * 1024 * 1024, 2); }

    void lineFormat_data()
    {
        QTest::addColumn<bool>("warning");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("logged");
        QTest::newRow("info") << false << "KProject::start@12, started"
                              << "KProject::start@12, started";
        QTest::newRow("warning") << true << "KProject::start@13, error: no switch"
                                 << "KProject::start@13, error: no switch";
        // The escapes are two characters each: the 6 characters of the input become 9 in the log,
        // and the entry remains a single line for linesOf.
        QTest::newRow("line breaks stay in one line") << false << "a\nb\r\nc"
                                                      << "a\\nb\\r\\nc";
        QTest::newRow("non-ASCII")
            << false << QString::fromUtf8("caf\xc3\xa9") << QString::fromUtf8("caf\xc3\xa9");
    }

    void lineFormat()
    {
        QFETCH(bool, warning);
        QFETCH(QString, message);
        QFETCH(QString, logged);
        freshHome();
        // One millisecond of slack, so that a stamp just below this clock reading still counts as
        // not earlier.
        const QDateTime before = QDateTime::currentDateTimeUtc().addMSecs(-1);
        if (warning)
            applib::KxLoggerLite::writeWarning(L"kpellix", message.toStdWString());
        else
            applib::KxLoggerLite::writeInfo(L"kpellix", message.toStdWString());
        const QList<QByteArray> lines = linesOf(khosttest::runtime().logFile());
        // last() must not be called on an empty list, so this check comes first. Taking the last
        // line also makes the test independent of anything logged while the home was opened.
        QVERIFY(!lines.isEmpty());
        const QRegularExpressionMatch m = kLine.match(QString::fromUtf8(lines.last()));
        QVERIFY2(m.hasMatch(), lines.last().constData());
        // The trailing Z makes the parsed value a UTC time, so it compares directly with the UTC
        // readings taken before and after the call.
        const QDateTime time = QDateTime::fromString(m.captured(1), Qt::ISODateWithMs);
        QVERIFY(time >= before && time <= QDateTime::currentDateTimeUtc());
        QCOMPARE(m.captured(2).toLongLong(), QCoreApplication::applicationPid());
        QVERIFY(m.captured(3).toLongLong() > 0);
        QCOMPARE(m.captured(4), warning ? QStringLiteral("WARN") : QStringLiteral("INFO"));
        QCOMPARE(m.captured(5), QStringLiteral("kpellix"));
        QCOMPARE(m.captured(6), logged);
    }

    void oneWholeLinePerCallFromManyThreads()
    {
        freshHome();
        const int perThread = 250;
        // std::thread: its join is a synchronisation ThreadSanitizer sees.
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            // t is captured by value because the loop goes on changing it while the thread runs.
            // perThread needs no capture: it is a constant known at compile time.
            threads.emplace_back([t] {
                for (int i = 0; i < perThread; ++i)
                    applib::KxLoggerLite::writeInfo(
                        L"kpellix",
                        QStringLiteral("thread %1 line %2").arg(t).arg(i).toStdWString());
            });
        }
        for (auto& thread : threads)
            thread.join();
        int counted = 0;
        QSet<QString> threadIds;
        for (const QByteArray& line : linesOf(khosttest::runtime().logFile())) {
            const QRegularExpressionMatch m = kLine.match(QString::fromUtf8(line));
            // Applies to every line in the log, not just those of the threads, so text of two
            // calls mixed into one line fails here even if the count below still came out right.
            QVERIFY2(m.hasMatch(), line.constData());
            if (m.captured(6).startsWith(QLatin1String("thread "))) {
                ++counted;
                threadIds.insert(m.captured(3));
            }
        }
        // 4 threads with 250 calls each must give exactly 1000 lines: a lost line lowers the
        // count, a doubled one raises it.
        QCOMPARE(counted, 4 * perThread);
        QCOMPARE(threadIds.size(), 4);
    }

    void rotationKeepsBoundedFiles()
    {
        freshHome();
        khosttest::runtime().setLogRotation(2000, 2);
        // A line takes at least 69 bytes with its newline, so 200 of them make 13800 bytes or
        // more. The three files hold 6000 at most, which forces several rotations and drops the
        // oldest lines.
        for (int i = 0; i < 200; ++i)
            applib::KxLoggerLite::writeInfo(
                L"kpellix",
                QStringLiteral("rotation line %1").arg(i, 3, 10, QLatin1Char('0')).toStdWString());
        const QString log = khosttest::runtime().logFile();
        QVERIFY(QFileInfo::exists(log + QStringLiteral(".1")));
        QVERIFY(QFileInfo::exists(log + QStringLiteral(".2")));
        QVERIFY(!QFileInfo::exists(log + QStringLiteral(".3")));
        for (const QString& file : {log, log + QStringLiteral(".1"), log + QStringLiteral(".2")})
            QVERIFY2(QFileInfo(file).size() <= 2000, qPrintable(file));

        // The three files hold the newest lines, oldest file first, with no gap.
        QList<QByteArray> all = linesOf(log + QStringLiteral(".2")) +
                                linesOf(log + QStringLiteral(".1")) + linesOf(log);
        QVERIFY(all.size() > 20);
        // -1 means that no rotation line was seen yet. The first one found may have any number,
        // since older lines are gone; from then on each must be one higher than the one before.
        int expected = -1;
        for (const QByteArray& line : all) {
            const QRegularExpressionMatch m = kLine.match(QString::fromUtf8(line));
            QVERIFY(m.hasMatch());
            if (!m.captured(6).startsWith(QLatin1String("rotation line ")))
                continue;
            const int n = m.captured(6).mid(14).toInt();
            if (expected >= 0)
                QCOMPARE(n, expected);
            expected = n + 1;
        }
        // The last line written is number 199, so 200 proves that the newest line is in the
        // current log. Had no rotation line been found, this would still be -1.
        QCOMPARE(expected, 200);
    }

    void processesRotateOneLog()
    {
        freshHome();
        const qint64 maxBytes = 150000;
        khosttest::runtime().setLogRotation(maxBytes, 2);
        std::vector<std::unique_ptr<QProcess>> peers;
        for (int p = 0; p < 2; ++p) {
            // Held by pointer because a QProcess can be neither copied nor moved, which a vector
            // of plain objects would need.
            peers.emplace_back(new QProcess);
            peers.back()->setProcessChannelMode(QProcess::ForwardedErrorChannel);
            peers.back()->start(QStringLiteral(KHOST_TEST_PEER),
                                {khosttest::runtime().home(), QStringLiteral("fresh")});
            QVERIFY(peers.back()->waitForStarted());
        }
        // Wait until both peers are up, so that the three writers really overlap.
        for (auto& peer : peers) {
            peer->write("read\n");
            // A line may already be in the buffer. waitForReadyRead waits for new data only, so
            // calling it without this check could sit out the whole 30 seconds.
            while (!peer->canReadLine())
                QVERIFY(peer->waitForReadyRead(30000));
            peer->readLine();
        }
        // Both peers get the command before this process starts its own loop, and their answers
        // are read only afterwards; waiting for one here would let the writers run one after
        // another.
        for (auto& peer : peers)
            peer->write("log 1800 " + QByteArray::number(maxBytes) + '\n');
        // Each of these lines takes at least 124 bytes, so this process alone writes 223200 bytes
        // or more, already beyond one full file of 150000.
        for (int i = 0; i < 1800; ++i)
            applib::KxLoggerLite::writeInfo(L"kpellix", QStringLiteral("main line %1 %2")
                                                            .arg(i)
                                                            .arg(QString(60, QLatin1Char('y')))
                                                            .toStdWString());
        for (auto& peer : peers) {
            while (!peer->canReadLine())
                QVERIFY(peer->waitForReadyRead(30000));
            QCOMPARE(peer->readLine().trimmed(), QByteArray("ok"));
            peer->write("quit\n");
            QVERIFY(peer->waitForFinished(15000));
        }
        const QString log = khosttest::runtime().logFile();
        QVERIFY(!QFileInfo::exists(log + QStringLiteral(".3")));
        for (const QString& file : {log, log + QStringLiteral(".1"), log + QStringLiteral(".2")}) {
            QVERIFY2(QFileInfo::exists(file), qPrintable(file));
            // A process that kept writing to a file another one had rotated away would
            // let it grow without bound; a few lines of overlap between the size check
            // and the write of the other processes are expected.
            QVERIFY2(QFileInfo(file).size() <= maxBytes + 3 * 200, qPrintable(file));
            // Rotation happens only to a full file: one process must not rotate the
            // others' fresh file away because its own descriptor still names an old one.
            if (file != log)
                QVERIFY2(QFileInfo(file).size() >= maxBytes - 3 * 200, qPrintable(file));
            for (const QByteArray& line : linesOf(file))
                QVERIFY2(kLine.match(QString::fromUtf8(line)).hasMatch(), line.constData());
        }
    }

    void observerSeesEveryLine()
    {
        freshHome();
        QList<QPair<bool, QString>> seen;
        // The callback keeps a reference to the local list, so it must be removed before this
        // function returns.
        khosttest::runtime().setLogObserver([&seen](bool warning, const QString& message) {
            seen.append({warning, message});
        });
        applib::KxLoggerLite::writeInfo(L"kpellix", L"KProject::start@1, projectId: 60, started");
        applib::KxLoggerLite::writeWarning(L"kpellix",
                                           L"KProject::start@2, error: projectId: 60, failed");
        // Placed ahead of the first QCOMPARE, because a failing one returns at once and would
        // leave the callback with a reference to a list that is gone.
        khosttest::runtime().setLogObserver({});
        applib::KxLoggerLite::writeInfo(L"kpellix", L"not observed");
        QCOMPARE(seen.size(), 2);
        QCOMPARE(seen.at(0),
                 qMakePair(false, QStringLiteral("KProject::start@1, projectId: 60, started")));
        QCOMPARE(
            seen.at(1),
            qMakePair(true, QStringLiteral("KProject::start@2, error: projectId: 60, failed")));
        // The observer runs after the line is in the file.
        QVERIFY(linesOf(khosttest::runtime().logFile())
                    .join('\n')
                    .contains("error: projectId: 60, failed"));
    }

    void linesBeforeOpenGoToStderrOnly()
    {
        freshHome();
        // The path is fetched while the runtime is open, since the file is read after close().
        const QString log = khosttest::runtime().logFile();
        khosttest::runtime().close();
        applib::KxLoggerLite::writeInfo(L"kpellix", L"while closed");
        QVERIFY(!linesOf(log).join('\n').contains("while closed"));
        // Leaves the shared runtime open again for the cleanup and the tests that follow.
        freshHome();
    }
};

KPELLIX_HOST_TEST_MAIN(TestKxLoggerLite)
#include "tst_kxloggerlite.moc"
