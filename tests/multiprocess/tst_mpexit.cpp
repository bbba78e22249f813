// A host that is told to quit must end. Hosts on a one-second request interval quit
// after one second, many times over, while their workflows' pool jobs hand task
// references back to the main thread; every run has to be over within a few seconds of
// its planned end, with one project and with a hundred.
#include <QtTest>

#include "kmultiprocessfixture.h"

#include <QElapsedTimer>
#include <QProcess>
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
    // From the planned end (run-for) to the process being gone.
    constexpr int kGraceMs = 5000;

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
                failures << QStringLiteral("round %1 home %2 ended without its last line").arg(round).arg(i);
            }
        }
    }
    qInfo("%d runs with %d project(s): %d did not end in time", kRuns, projects, hung);
    QVERIFY2(failures.isEmpty(), qPrintable(failures.join(QLatin1Char('\n'))));
}

QTEST_GUILESS_MAIN(tst_MpExit)
#include "tst_mpexit.moc"
