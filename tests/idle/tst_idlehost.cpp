// A host process that serves a project and has nothing to do must stay asleep: after its
// start-up sync, over a few seconds in which none of its timers is due (the request
// interval is an hour), its threads together are switched in only a handful of times.
// A polling loop anywhere (a wait thread, the network module's I/O thread, the logger,
// a keep-alive timer) wakes at least a few times per second and shows up here.
//
// The measure is the kernel's count of context switches of every thread of the process
// (voluntary + involuntary, /proc/<pid>/task/*/status): a sleeping thread adds nothing,
// each wake-up adds at least one.
#include <QtTest>

#include "kserverprocess.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>

#include <memory>

namespace {

QString binary(const QString& name)
{
    return KServerProcess::binary(name);
}

struct ThreadSwitches
{
    QString name;
    qint64 switches = 0;
};

// Per thread id: name and voluntary + involuntary context switches so far.
QMap<qint64, ThreadSwitches> switchesOf(qint64 pid)
{
    QMap<qint64, ThreadSwitches> result;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    const QStringList ids = tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& id : ids) {
        QFile status(tasks.filePath(id + QStringLiteral("/status")));
        if (!status.open(QIODevice::ReadOnly))
            continue;  // the thread ended meanwhile
        ThreadSwitches entry;
        const QList<QByteArray> lines = status.readAll().split('\n');
        for (const QByteArray& line : lines) {
            if (line.startsWith("Name:"))
                entry.name = QString::fromUtf8(line.mid(5).trimmed());
            else if (line.startsWith("voluntary_ctxt_switches:") ||
                     line.startsWith("nonvoluntary_ctxt_switches:"))
                entry.switches += line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
        }
        result.insert(id.toLongLong(), entry);
    }
    return result;
}

class OutputProcess
{
public:
    explicit OutputProcess(const QString& program) : m_program(program)
    {
        m_process.setProcessChannelMode(QProcess::MergedChannels);
    }
    ~OutputProcess()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(5000)) {
                m_process.kill();
                m_process.waitForFinished(5000);
            }
        }
    }
    bool start(const QStringList& arguments)
    {
        m_process.start(m_program, arguments);
        return m_process.waitForStarted(10000);
    }
    // Everything printed so far (reads what is pending without blocking).
    QString text()
    {
        m_text += QString::fromUtf8(m_process.readAll());
        return m_text;
    }
    QProcess& process() { return m_process; }

private:
    QString m_program;
    QProcess m_process;
    QString m_text;
};

}  // namespace

class tst_IdleHost : public QObject
{
    Q_OBJECT
private slots:
    void servedHostSleepsWhenIdle();
};

void tst_IdleHost::servedHostSleepsWhenIdle()
{
#if defined(__SANITIZE_THREAD__)
    QSKIP(
        "the thread sanitizer's runtime has a background thread of its own that wakes "
        "periodically");
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    QSKIP(
        "the thread sanitizer's runtime has a background thread of its own that wakes "
        "periodically");
#endif
#endif
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString home = dir.filePath(QStringLiteral("home"));

    // Every sample version of the project, as the examples folder holds them.
    KServerProcess server;
    QVERIFY(server.addSampleVersions(60, {1, 2, 3}));
    QVERIFY(server.start(false));
    const QString url = server.baseUrl();

    QProcess init;
    init.setProcessChannelMode(QProcess::MergedChannels);
    init.start(binary(QStringLiteral("kpellix-host")),
               {QStringLiteral("--home"), home, QStringLiteral("init"), QStringLiteral("--server"),
                url, QStringLiteral("--project"), QStringLiteral("60"),
                QStringLiteral("--interval"), QStringLiteral("3600")});
    QVERIFY(init.waitForFinished(15000));
    QVERIFY2(init.exitStatus() == QProcess::NormalExit && init.exitCode() == 0,
             init.readAll().constData());

    OutputProcess host(binary(QStringLiteral("kpellix-host")));
    QVERIFY(host.start({QStringLiteral("--home"), home, QStringLiteral("run")}));
    QTRY_VERIFY2_WITH_TIMEOUT(
        host.text().contains(QStringLiteral("StartupRequest workflow ended (Completion)")),
        qPrintable(host.text()), 15000);
    const qint64 pid = host.process().processId();

    const QMap<qint64, ThreadSwitches> before = switchesOf(pid);
    QVERIFY(!before.isEmpty());
    // The measuring window itself: a fixed stretch of idle time is what is asked about.
    QTest::qWait(5000);
    const QMap<qint64, ThreadSwitches> after = switchesOf(pid);
    QCOMPARE(host.process().state(), QProcess::Running);

    // Threads that ended in the window woke at least once to do so; threads that
    // started in it count with all their switches.
    qint64 wakeUps = 0;
    QStringList report;
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        const qint64 delta =
            after.contains(it.key()) ? after.value(it.key()).switches - it->switches : 1;
        if (delta > 0)
            report << QStringLiteral("%1/%2: %3%4")
                          .arg(it->name)
                          .arg(it.key())
                          .arg(delta)
                          .arg(after.contains(it.key()) ? QString() : QStringLiteral(" (ended)"));
        wakeUps += delta;
    }
    for (auto it = after.cbegin(); it != after.cend(); ++it) {
        if (!before.contains(it.key())) {
            report
                << QStringLiteral("%1/%2: %3 (new)").arg(it->name).arg(it.key()).arg(it->switches);
            wakeUps += it->switches;
        }
    }
    qInfo("wake-ups in 5 s: %lld over %d threads %s", wakeUps, int(after.size()),
          qPrintable(report.join(", ")));
    // Nothing of the host is due for an hour. What may still happen in the window: pool
    // workers of the start-up sync expiring (a wake-up and an exit each, a few workers)
    // and a late write of the start-up sync's own completion. A timer of 1 s alone would
    // make five; a polling loop far more.
    QVERIFY2(wakeUps <= 8, qPrintable(report.join(QStringLiteral(", "))));
    // And the quiet was not bought by a host that stopped serving: it ran exactly the
    // start-up workflow and is still alive.
    QCOMPARE(host.text().count(QStringLiteral("workflow ended")), 1);
}

QTEST_GUILESS_MAIN(tst_IdleHost)
#include "tst_idlehost.moc"
