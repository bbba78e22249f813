// A host that is told to quit must end. Hosts on a one-second request interval quit
// after one second, many times over, while their workflows' pool jobs hand task
// references back to the main thread; every run has to be over within a few seconds of
// its planned end, with one project and with a hundred. A master switch of thousands of
// projects must not run a host out of descriptors: under the usual default limit it
// serves what fits, names the rest, and starts and stops cleanly.
#include <QtTest>

#include "kmultiprocessfixture.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>

#include <memory>
#include <vector>

class tst_MpExit : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void everyRunEnds_data();
    void everyRunEnds();
    void manyProjectsWithinDefaultDescriptorLimit();

private:
    KServerProcess m_server;
};

void tst_MpExit::initTestCase()
{
    QVERIFY(kmp::startServer(m_server));
}

void tst_MpExit::everyRunEnds_data()
{
    QTest::addColumn<int>("projects");
    QTest::newRow("one project") << 1;
    QTest::newRow("100 projects") << 100;
}

void tst_MpExit::everyRunEnds()
{
    QFETCH(int, projects);
    constexpr int kRuns = 50;
    constexpr int kParallel = 5;  // each on its own home: 10 rounds of 5 hosts
    constexpr int kRunForSeconds = 1;
    // From the planned end (run-for) to the process being gone. What this guards against is
    // a host that never exits; how fast it exits is not its business. A host of 100
    // projects takes about 2 s on a quiet machine (6 s under AddressSanitizer), and five
    // at once on a loaded machine more, so the bound is wide.
    constexpr int kGraceMs = 20000;

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QStringList homes;
    for (int slot = 0; slot < kParallel; ++slot) {
        const QString home = dir.filePath(QStringLiteral("home%1").arg(slot));
        // Project 60 is served; the others are answered "not found" and run their
        // workflows all the same.
        QStringList args{QStringLiteral("init"), QStringLiteral("--server"), m_server.baseUrl(),
                         QStringLiteral("--interval"), QStringLiteral("1")};
        for (int i = 0; i < projects; ++i) {
            args << QStringLiteral("--project") << QString::number(60 + i);
        }
        bool ok = false;
        kmp::runHostTool(home, args, &ok);
        QVERIFY2(ok, qPrintable(home));
        homes << home;
    }

    int hung = 0;
    QStringList failures;
    for (int round = 0; round < kRuns / kParallel; ++round) {
        std::vector<std::unique_ptr<QProcess>> hosts;
        QElapsedTimer clock;
        clock.start();
        for (const QString& home : homes) {
            auto host = std::make_unique<QProcess>();
            host->setProcessChannelMode(QProcess::MergedChannels);
            host->start(kmp::binary(QStringLiteral("kpellix-host")),
                        {QStringLiteral("--home"), home, QStringLiteral("run"),
                         QStringLiteral("--run-for"), QString::number(kRunForSeconds)});
            QVERIFY(host->waitForStarted(10000));
            hosts.push_back(std::move(host));
        }
        for (std::size_t i = 0; i < hosts.size(); ++i) {
            QProcess& host = *hosts[i];
            const qint64 left = kRunForSeconds * 1000 + kGraceMs - clock.elapsed();
            if (!host.waitForFinished(int(qMax<qint64>(left, 1)))) {
                ++hung;
                const QByteArray tail = host.readAll().right(300);
                host.kill();
                host.waitForFinished(5000);
                failures << QStringLiteral("round %1 home %2 still running: ...%3")
                                .arg(round)
                                .arg(i)
                                .arg(QString::fromUtf8(tail));
                continue;
            }
            const QByteArray output = host.readAll();
            if (host.exitStatus() != QProcess::NormalExit || host.exitCode() != 0) {
                failures << QStringLiteral("round %1 home %2 exit %3: ...%4")
                                .arg(round)
                                .arg(i)
                                .arg(host.exitCode())
                                .arg(QString::fromUtf8(output.right(300)));
            } else if (!output.contains("host stopped")) {
                failures << QStringLiteral("round %1 home %2 ended without its last line")
                                .arg(round)
                                .arg(i);
            }
        }
    }
    qInfo("%d runs with %d project(s): %d did not end in time", kRuns, projects, hung);
    QVERIFY2(failures.isEmpty(), qPrintable(failures.join(QLatin1Char('\n'))));
}

void tst_MpExit::manyProjectsWithinDefaultDescriptorLimit()
{
    constexpr int kProjects = 2000;
    constexpr int kDescriptorLimit = 1024;  // the usual default soft limit
    // What the library serves under that limit: a reserve of 256, then 8 per project.
    constexpr int kServed = (kDescriptorLimit - 256) / 8;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString home = dir.filePath(QStringLiteral("home"));
    QStringList args{QStringLiteral("init"), QStringLiteral("--server"), m_server.baseUrl(),
                     QStringLiteral("--interval"), QStringLiteral("1")};
    for (int i = 0; i < kProjects; ++i) {
        args << QStringLiteral("--project") << QString::number(60 + i);
    }
    bool ok = false;
    kmp::runHostTool(home, args, &ok);
    QVERIFY(ok);

    QProcess host;
    host.setProcessChannelMode(QProcess::MergedChannels);
    host.start(QStringLiteral("/bin/sh"),
               {QStringLiteral("-c"),
                QStringLiteral("ulimit -n %1 && exec \"$0\" \"$@\"").arg(kDescriptorLimit),
                kmp::binary(QStringLiteral("kpellix-host")), QStringLiteral("--home"), home,
                QStringLiteral("run"), QStringLiteral("--run-for"), QStringLiteral("3")});
    QVERIFY(host.waitForStarted(10000));
    const bool ended = host.waitForFinished(30000);
    if (!ended) {
        host.kill();
        host.waitForFinished(5000);
    }
    const QByteArray output = host.readAll();
    QVERIFY2(ended, output.right(2000).constData());
    QVERIFY2(host.exitStatus() == QProcess::NormalExit && host.exitCode() == 0,
             output.right(2000).constData());
    QVERIFY2(output.contains("host stopped"), output.right(2000).constData());

    QFile logFile(home + QStringLiteral("/logs/kpellix.log"));
    QVERIFY(logFile.open(QIODevice::ReadOnly));
    const QByteArray log = logFile.readAll();
    QVERIFY2(!log.contains("Too many open files") && !output.contains("Too many open files"),
             log.right(2000).constData());
    const QByteArray warning = QStringLiteral(
                                   "the master switch lists %1 projects; with this process's "
                                   "descriptor limit %2 are served, these are not: %3,")
                                   .arg(kProjects)
                                   .arg(kServed)
                                   .arg(60 + kServed)
                                   .toUtf8();
    QVERIFY2(log.contains(warning), log.left(3000).constData());
    QVERIFY(log.contains(QByteArray::number(60 + kProjects - 1) + '\n'));
    // The served ones did their start-up work: each ended its first workflow.
    QSet<QByteArray> ended60;
    for (const QByteArray& line : output.split('\n')) {
        if (line.contains("StartupRequest workflow ended"))
            ended60.insert(line.mid(0, line.indexOf(':')));
    }
    QVERIFY2(ended60.size() == kServed, qPrintable(QString::number(ended60.size())));
    QVERIFY(ended60.contains("project 60"));
    QVERIFY(!ended60.contains(QByteArray("project ") + QByteArray::number(60 + kServed)));
}

QTEST_GUILESS_MAIN(tst_MpExit)
#include "tst_mpexit.moc"
