// Two kpellix-server instances behind real nginx (round robin, TLS), one of them held a
// version behind (it serves a copy of the data folder made before the publish, as a
// replica does until it has caught up): kpellix-host, a
// cycle a second, reaches both in turn. The lagging one offers the older version at
// every other cycle; the stored version never goes back, and each such offer is named
// in the library log.
#include "kmultiprocessfixture.h"
#include "knginxprocess.h"
#include "servertestsupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

class TestServerReplicas : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void storedVersionNeverDecreases();
    void cleanupTestCase();

private:
    QTemporaryDir m_data;
    QTemporaryDir m_copy;
    QTemporaryDir m_work;
    servertest::ServerProcess m_current;
    servertest::ServerProcess m_lagging;
    KNginxProcess m_nginx;
};

void TestServerReplicas::initTestCase()
{
    if (KNginxProcess::binary().isEmpty())
        QSKIP("nginx is not installed (scripts/install-deps.sh installs nginx-light)");
    QVERIFY(QDir().mkpath(m_data.filePath(QStringLiteral("60"))));
    QVERIFY(QDir().mkpath(m_copy.filePath(QStringLiteral("60"))));
    for (const char* version : {"1", "2"}) {
        for (const QTemporaryDir* dir : {&m_data, &m_copy}) {
            QVERIFY(
                QFile::copy(servertest::sampleDir() + QStringLiteral("/60/%1.json").arg(version),
                            dir->filePath(QStringLiteral("60/%1.json").arg(version))));
        }
    }
    QVERIFY(m_current.start(m_data.path(), {QStringLiteral("--rescan-ms"), QStringLiteral("100")}));
    QVERIFY(m_lagging.start(m_copy.path()));
    m_nginx.addProxyLocation(QStringLiteral("/"), {m_current.port(), m_lagging.port()});
    QVERIFY2(m_nginx.start(), qPrintable(m_nginx.errorText()));

    const QString home = m_work.filePath(QStringLiteral("home"));
    QVERIFY(kmp::initHome(home, m_nginx.baseUrl(), 1));
    QVERIFY(kmp::setNetwork(home, {{QStringLiteral("caFile"), m_nginx.caFile()}}));
}

void TestServerReplicas::storedVersionNeverDecreases()
{
    const QString home = m_work.filePath(QStringLiteral("home"));
    KHostProcess host(home, QStringLiteral("h"), {});
    QVERIFY(host.start());
    QTRY_VERIFY_WITH_TIMEOUT(kmp::storedVersion(home) == QLatin1String("2"), 30000);

    // Version 3 reaches the data folder; the copy stays at version 2.
    QProcess publish;
    publish.start(servertest::serverBinary(),
                  {QStringLiteral("publish"), QStringLiteral("--data"), m_data.path(),
                   QStringLiteral("--project"), QStringLiteral("60"),
                   servertest::sampleDir() + QStringLiteral("/60/3.json")});
    QVERIFY(publish.waitForFinished(20000));
    QCOMPARE(publish.exitCode(), 0);
    QTRY_VERIFY2_WITH_TIMEOUT(kmp::storedVersion(home) == QLatin1String("3"),
                              qPrintable(host.allText().right(3000)), 30000);

    // 20 more cycles, the stored version read after every one of them.
    const QString cycleEnd = QStringLiteral("ScheduledRequest workflow ended");
    const qint64 mark = kmp::lineMark();
    QList<int> seen;
    QElapsedTimer timer;
    timer.start();
    int cycles = 0;
    while (cycles < 20 && timer.elapsed() < 90000) {
        QTRY_VERIFY_WITH_TIMEOUT(host.count(cycleEnd, mark) > cycles, 10000);
        cycles = host.count(cycleEnd, mark);
        seen << kmp::storedVersion(home).toInt();
    }
    host.stop();
    QVERIFY2(cycles >= 20, qPrintable(host.allText().right(3000)));
    for (int i = 0; i < seen.size(); ++i)
        QVERIFY2(seen.at(i) == 3, qPrintable(QStringLiteral("stored versions after each cycle: ") +
                                             QString::number(i)));

    // The lagging instance was reached and its offer named, never taken.
    int named = 0;
    QStringList probes;
    for (const KLibLogLine& line : kmp::readLibraryLog(home)) {
        if (line.message.contains(QLatin1String("KProbeTask")))
            probes << line.message;
        if (line.message.contains(QLatin1String("offered version 2")) &&
            line.message.contains(QLatin1String("not newer than the stored version 3")))
            ++named;
    }
    QVERIFY2(named >= 5, qPrintable(probes.mid(probes.size() - 12).join(QLatin1Char('\n'))));
}

void TestServerReplicas::cleanupTestCase()
{
    m_nginx.stop();
    QVERIFY(m_current.stop());
    QVERIFY(m_lagging.stop());
}

QTEST_GUILESS_MAIN(TestServerReplicas)
#include "tst_serverreplicas.moc"
