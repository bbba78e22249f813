// The cross-process request lock: real lock files, contended by this process and by
// helper processes sharing its per-user runtime folder.
#include "kworkflowtesttools.h"

#include "base/kthreadpoolaccess.h"
#include "ipc/kpellixsemaphoare.h"
#include "ipc/ksystemsemaphoreunix.h"
#include "khosttestmain.h"
#include "khosttestruntime.h"
#include "workflow/krequestcontext.h"
#include "workflow/krequestworkflow.h"

#include <applib/kthreadpool.h>
#include <khost/hostruntime.h>

#include <sys/stat.h>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

using namespace wftest;

namespace {

// Appends the decimal project number, so project 60 gives "kpx_request_semaphore_60". Tests use
// different project numbers to keep their lock files and log lines apart.
QByteArray requestKey(qint64 projectId)
{
    return QByteArray("kpx_request_semaphore_") + QByteArray::number(projectId);
}

// The per-user runtime folder of this test and of its helper processes.
QTemporaryDir& runtimeDir()
{
    // Created on first use and kept until the process exits, so every path built from it names the
    // same folder.
    static QTemporaryDir dir;
    return dir;
}

// Spells the expected path out by hand instead of asking the class under test, so that a changed
// folder or file name makes the tests fail.
QString lockPath(qint64 projectId)
{
    return runtimeDir().path() +
           QStringLiteral("/processlock_kpx_request_semaphore_%1.lock").arg(projectId);
}

// Restores XDG_RUNTIME_DIR when a test changed it.
struct RuntimeDirGuard
{
    // Read when the guard is constructed, so the guard must be declared before the variable is
    // changed. Its destructor also runs when a failed check returns early from the test.
    QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    ~RuntimeDirGuard() { qputenv("XDG_RUNTIME_DIR", saved); }
};

// A helper process that tries the lock once at start and then follows commands.
class Holder
{
public:
    // Starts the helper without waiting for it. Its first output line answers the attempt it makes
    // at start, so callers read that with nextLine() before they send a command.
    explicit Holder(const QByteArray& key, const QMap<QString, QString>& extraEnv = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Gives the helper the same temporary folder as this process. The extra variables are
        // inserted afterwards and therefore win over inherited ones.
        env.insert(QStringLiteral("TMPDIR"), QDir::tempPath());
        for (auto it = extraEnv.cbegin(); it != extraEnv.cend(); ++it) {
            env.insert(it.key(), it.value());
        }
        m_process.setProcessEnvironment(env);
        // The helper's error output goes to the test's own, which keeps diagnostics out of the
        // answers that nextLine() reads.
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(
            QCoreApplication::applicationDirPath() + QStringLiteral("/kpellix_lockholder"),
            {QString::fromLatin1(key)});
    }
    // Asks a running helper to quit and closes its input, then waits up to ten seconds before
    // killing it. A test that returns early thus does not leave a helper holding its lock for
    // later tests.
    ~Holder()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.write("quit\n");
            m_process.closeWriteChannel();
            if (!m_process.waitForFinished(10000)) {
                m_process.kill();
                m_process.waitForFinished(10000);
            }
        }
    }
    // Blocks until a complete line has arrived. The ten second limit applies to each wait for more
    // data; when it expires, or the helper ends, the returned text matches no expected answer, so
    // the caller's comparison fails instead of hanging.
    QString nextLine()
    {
        while (!m_process.canReadLine()) {
            if (!m_process.waitForReadyRead(10000)) {
                return QStringLiteral("<no answer>");
            }
        }
        return QString::fromLatin1(m_process.readLine()).trimmed();
    }
    // Sends one command and takes the next line as its answer. An earlier answer that was not read
    // yet would be returned in its place.
    QString command(const char* text)
    {
        m_process.write(text);
        m_process.write("\n");
        return nextLine();
    }
    void kill()
    {
        m_process.kill();  // SIGKILL: no destructor runs, the lock file stays
        // Waiting here makes sure the process is gone before the caller reads its exit status or
        // tries to take over the lock.
        m_process.waitForFinished(10000);
    }
    QProcess& process() { return m_process; }

private:
    QProcess m_process;
};

}  // namespace

// Exercises the lock from three sides: objects in this process, helper processes driven through
// Holder, and request workflows that take it on start. All sides meet in one lock file per
// project, found through XDG_RUNTIME_DIR, so a helper must be started after that variable has its
// final value. Tests that need a helper to hold the lock first read its "locked" answer; without
// that the attempt in this process could come first.
class TestKPellixSemaphoare : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void lockFileNameAndLifetime();
    void twoObjectsOneKeyInProcess();
    void destroyingHolderFreesLock();
    void twoProcessesContend_data();
    void twoProcessesContend();
    void losingRequestWorkflowEndsSilently();
    void killedHolderLeavesStaleLock();
    void longHeldLockOfLiveHolderIsNotTaken();
    void differentProjectsNeverBlock();
    void unlockWithoutHoldingKeepsOtherLock();
    void unlockLoggedOnceByTheHolderOnly();
    void keyNamingAnotherDirectoryIsRefused();
    void plantedSymlinkDoesNotRedirectWrites_data();
    void plantedSymlinkDoesNotRedirectWrites();
    void lockFolderIsPrivate_data();
    void lockFolderIsPrivate();
    void lockPlantedInSharedTempChangesNothing();
    void hostsOfOneHomeShareTheLockWithoutRuntimeFolder();
};

void TestKPellixSemaphoare::initTestCase()
{
    QVERIFY(runtimeDir().isValid());
    // A runtime folder that others can write is passed over, as lockFolderIsPrivate() shows. Lock
    // files would then land elsewhere and lockPath() would name the wrong place.
    QCOMPARE(QFileInfo(runtimeDir().path()).permissions() &
                 (QFileDevice::WriteGroup | QFileDevice::WriteOther),
             QFileDevice::Permissions());
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimeDir().path()));
    // Checked once up front, so a missing helper program is reported here and not as "<no answer>"
    // in many tests.
    QVERIFY(QFile::exists(QCoreApplication::applicationDirPath() +
                          QStringLiteral("/kpellix_lockholder")));
}

void TestKPellixSemaphoare::lockFileNameAndLifetime()
{
    KPellixSemaphoare lock(requestKey(60));
    QCOMPARE(lock.name(), QStringLiteral("kpx_request_semaphore_60"));
    QCOMPARE(KSystemSemaphoreUnix::lockFilePathFor(requestKey(60)), lockPath(60));
    // Constructing the object must not create the file; it appears with tryLock() and disappears
    // again with unlock().
    QVERIFY(!QFile::exists(lockPath(60)));
    QVERIFY(lock.tryLock());
    QVERIFY(lock.isLocked());
    QVERIFY(QFile::exists(lockPath(60)));
    lock.unlock();
    QVERIFY(!lock.isLocked());
    QVERIFY(!QFile::exists(lockPath(60)));
    QTRY_VERIFY(logMessages().contains(QStringLiteral("kpx_request_semaphore_60 locked")));
    QTRY_VERIFY(logMessages().contains(QStringLiteral("kpx_request_semaphore_60 unlocked")));
}

void TestKPellixSemaphoare::twoObjectsOneKeyInProcess()
{
    KPellixSemaphoare first(requestKey(61));
    KPellixSemaphoare second(requestKey(61));
    QVERIFY(first.tryLock());
    QVERIFY(!second.tryLock());
    QVERIFY(!first.tryLock());  // a second attempt of the holder fails as well
    QVERIFY(first.isLocked());
    // Two failures are expected: one from the second object and one from the holder's repeated
    // attempt. That repeated attempt must not cost the holder its lock.
    QTRY_COMPARE(logMessages().count(QStringLiteral("kpx_request_semaphore_61 lock failed")), 2);
    first.unlock();
    QVERIFY(second.tryLock());
    second.unlock();
}

void TestKPellixSemaphoare::destroyingHolderFreesLock()
{
    auto first = std::make_unique<KPellixSemaphoare>(requestKey(62));
    KPellixSemaphoare second(requestKey(62));
    QVERIFY(first->tryLock());
    QVERIFY(!second.tryLock());
    // Destroys the holder without a call to unlock(), so the destructor itself has to release the
    // lock and remove the file.
    first.reset();
    QVERIFY(!QFile::exists(lockPath(62)));
    QVERIFY(second.tryLock());
}

void TestKPellixSemaphoare::twoProcessesContend_data()
{
    QTest::addColumn<qint64>("projectId");
    // Each round has its own project number and so begins without a lock file from the round
    // before.
    QTest::newRow("first round") << qint64(70);
    QTest::newRow("second round") << qint64(71);
    QTest::newRow("third round") << qint64(72);
}

void TestKPellixSemaphoare::twoProcessesContend()
{
    QFETCH(qint64, projectId);
    Holder a(requestKey(projectId));
    Holder b(requestKey(projectId));
    // Which helper wins is left open, so the answers are counted instead of compared in order.
    // Both helpers stay alive to the end of the test, which is why a third attempt must fail too.
    const QStringList answers{a.nextLine(), b.nextLine()};
    QCOMPARE(answers.count(QStringLiteral("locked")), 1);
    QCOMPARE(answers.count(QStringLiteral("busy")), 1);
    KPellixSemaphoare third(requestKey(projectId));
    QVERIFY(!third.tryLock());
}

void TestKPellixSemaphoare::losingRequestWorkflowEndsSilently()
{
    const qint64 projectId = 80;
    Holder holder(requestKey(projectId));
    QCOMPARE(holder.nextLine(), QStringLiteral("locked"));

    // Shared by the tasks of both workflows below, so its run count covers the whole test.
    auto probe = std::make_shared<TaskProbe>();
    auto task = QSharedPointer<TestTask>::create(KPellixTask::UpdateExplore, KPellixTask::Success,
                                                 TestTask::Mode::PoolThread, probe);
    auto context = QSharedPointer<KRequestContext>::create();
    context->projectId = projectId;
    int outcomes = 0;
    int errors = 0;
    {
        auto workflow = QSharedPointer<KRequestWorkflow>::create(KRequestWorkflow::StartupRequest,
                                                                 task, context);
        workflow->setOutcomeCallback([&outcomes](const RequestWorkflowOutcome&) { ++outcomes; });
        workflow->setErrorCallback([&errors](const RequestWorkflowError&) { ++errors; });
        QSignalSpy finishedSpy(workflow.data(), &KPellixWorkflow::finished);
        workflow->start();
        // Checked without running the event loop: a workflow refused the lock has to report its
        // end before start() returns.
        QCOMPARE(finishedSpy.count(), 1);  // at once, inside start()
        QVERIFY(!workflow->isStarted());
    }
    // Pool work and queued calls get their chance to run first; otherwise the zero counts below
    // could merely mean that nothing had happened yet.
    threadPool()->waitForDone();
    QCoreApplication::processEvents();
    QCOMPARE(probe->runs.load(), 0);
    QCOMPARE(outcomes, 0);
    QCOMPARE(errors, 0);
    QTRY_VERIFY(logMessages().contains(QStringLiteral("kpx_request_semaphore_80 lock failed")));
    QVERIFY(workflowEvents(projectId).isEmpty());
    QVERIFY(projectLogLines(projectId).isEmpty());
    QVERIFY(QFile::exists(lockPath(projectId)));  // the other process's lock stays

    // Once the other process lets go, the next workflow of the project does the work.
    QCOMPARE(holder.command("unlock"), QStringLiteral("unlocked"));
    // Reuses the context and the probe. A final count of one run and one outcome therefore also
    // confirms that the refused workflow added nothing.
    auto next = QSharedPointer<KRequestWorkflow>::create(
        KRequestWorkflow::StartupRequest,
        QSharedPointer<TestTask>::create(KPellixTask::UpdateExplore, KPellixTask::Success,
                                         TestTask::Mode::PoolThread, probe),
        context);
    next->setOutcomeCallback([&outcomes](const RequestWorkflowOutcome&) { ++outcomes; });
    QSignalSpy finishedSpy(next.data(), &KPellixWorkflow::finished);
    next->start();
    QVERIFY(finishedSpy.wait(10000));
    QCOMPARE(outcomes, 1);
    QCOMPARE(probe->runs.load(), 1);
    QTRY_VERIFY(projectLogLines(projectId).contains(QStringLiteral(
        "KRequestWorkflow::start|the type of StartupRequest request workflow start")));
    // The workflow object still exists here, so the helper can succeed only if completion itself
    // released the lock, not destruction.
    QCOMPARE(holder.command("lock"), QStringLiteral("locked"));  // released again on completion
}

void TestKPellixSemaphoare::killedHolderLeavesStaleLock()
{
    const qint64 projectId = 90;
    Holder holder(requestKey(projectId));
    QCOMPARE(holder.nextLine(), QStringLiteral("locked"));
    KPellixSemaphoare lock(requestKey(projectId));
    QVERIFY(!lock.tryLock());
    holder.kill();
    QCOMPARE(holder.process().exitStatus(), QProcess::CrashExit);
    // The file outlives its killed owner, so its mere existence cannot mean that the lock is held.
    // QLockFile records the owner's process id and can tell that this process no longer runs.
    QVERIFY(QFile::exists(lockPath(projectId)));  // nobody removed it
    QVERIFY(lock.tryLock());                      // taken over as stale
    QVERIFY(lock.isLocked());
    // A newcomer must find the lock busy, which shows that the takeover left a valid lock behind
    // and not just a removed file.
    Holder later(requestKey(projectId));
    QCOMPARE(later.nextLine(), QStringLiteral("busy"));
}

void TestKPellixSemaphoare::longHeldLockOfLiveHolderIsNotTaken()
{
    // A download may hold the lock for longer than QLockFile's default stale time; as long
    // as its process runs, nobody else may take the lock over.
    const qint64 projectId = 95;
    Holder holder(requestKey(projectId));
    QCOMPARE(holder.nextLine(), QStringLiteral("locked"));
    QFile file(lockPath(projectId));
    // Opened for reading and writing because setFileTime() needs an open file; this mode does not
    // truncate, so the holder's record stays intact.
    QVERIFY(file.open(QIODevice::ReadWrite));
    // Makes the lock look one hour old, far beyond QLockFile's default stale time of 30 seconds. A
    // check by age alone would now let the attempt below succeed.
    QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-3600),
                             QFileDevice::FileModificationTime));
    file.close();
    KPellixSemaphoare lock(requestKey(projectId));
    QVERIFY(!lock.tryLock());
    QCOMPARE(holder.command("unlock"), QStringLiteral("unlocked"));
    QVERIFY(lock.tryLock());
}

// Holds projects 100, 101 and 102 at the same time, two in helpers and one here. The last attempt,
// on 100 again, rules out that the others succeeded merely because locking had no effect.
void TestKPellixSemaphoare::differentProjectsNeverBlock()
{
    Holder holder(requestKey(100));
    QCOMPARE(holder.nextLine(), QStringLiteral("locked"));
    KPellixSemaphoare other(requestKey(101));
    QVERIFY(other.tryLock());
    Holder third(requestKey(102));
    QCOMPARE(third.nextLine(), QStringLiteral("locked"));
    KPellixSemaphoare same(requestKey(100));
    QVERIFY(!same.tryLock());
}

void TestKPellixSemaphoare::unlockWithoutHoldingKeepsOtherLock()
{
    const qint64 projectId = 110;
    Holder holder(requestKey(projectId));
    QCOMPARE(holder.nextLine(), QStringLiteral("locked"));
    KPellixSemaphoare lock(requestKey(projectId));
    // This object never took the lock, so the call must neither remove the helper's file nor free
    // the lock; the next checks confirm both, down to a refused attempt.
    lock.unlock();
    // Only a holder's release is logged.
    QVERIFY(!logMessages().contains(QStringLiteral("kpx_request_semaphore_110 unlocked")));
    QVERIFY(QFile::exists(lockPath(projectId)));
    QVERIFY(!lock.tryLock());
    QCOMPARE(holder.command("unlock"), QStringLiteral("unlocked"));
    QVERIFY(lock.tryLock());
}

void TestKPellixSemaphoare::unlockLoggedOnceByTheHolderOnly()
{
    const qint64 projectId = 115;
    // The number 115 is used by this test alone, so counting this text in the log picks up no
    // other test's lines.
    const QString unlocked = QStringLiteral("kpx_request_semaphore_115 unlocked");
    auto context = QSharedPointer<KRequestContext>::create();
    context->projectId = projectId;
    // Runs one workflow to its end and destroys it on return. The result is computed before the
    // locals are destroyed, so log lines from the destructor are in reach of the checks after the
    // call.
    auto runWorkflow = [&context]() {
        auto workflow = QSharedPointer<KRequestWorkflow>::create(
            KRequestWorkflow::ScheduledRequest,
            QSharedPointer<TestTask>::create(KPellixTask::UpdateExplore, KPellixTask::Success,
                                             TestTask::Mode::PoolThread,
                                             std::make_shared<TaskProbe>()),
            context);
        QSignalSpy finished(workflow.data(), &KPellixWorkflow::finished);
        workflow->start();
        // Ended, then destroyed: both unlock.
        return finished.count() == 1 || finished.wait(10000);
    };

    {
        // Refused: another process holds the lock.
        Holder holder(requestKey(projectId));
        // The helper must own the lock before the workflow starts, or the workflow would not be
        // refused. Leaving this block ends the helper, which clears the way for the second run.
        QCOMPARE(holder.nextLine(), QStringLiteral("locked"));
        QVERIFY(runWorkflow());
        QVERIFY(logMessages().contains(QStringLiteral("kpx_request_semaphore_115 lock failed")));
        QCOMPARE(logMessages().count(unlocked), 0);
    }
    // Holding: one line for the workflow, although it unlocks on completion and again
    // when it is destroyed.
    QVERIFY(runWorkflow());
    // Lets remaining pool work and queued calls finish before the count, so that a second
    // "unlocked" line would not slip in after it.
    threadPool()->waitForDone();
    QCoreApplication::processEvents();
    QVERIFY(logMessages().contains(QStringLiteral("kpx_request_semaphore_115 locked")));
    QCOMPARE(logMessages().count(unlocked), 1);
    QVERIFY(!QFile::exists(lockPath(projectId)));
}

void TestKPellixSemaphoare::keyNamingAnotherDirectoryIsRefused()
{
    // With a folder "processlock_d" present, the key "d/../victim" would otherwise name
    // the file "victim.lock" beside it.
    QVERIFY(QDir(QDir::tempPath()).mkpath(QStringLiteral("processlock_d")));
    // A local object does the cleanup because a failing check returns from the test at once and
    // would skip a plain call at the end.
    struct RemoveFolder
    {
        ~RemoveFolder() { QDir(QDir::tempPath()).rmdir(QStringLiteral("processlock_d")); }
    } removeFolder;
    const QByteArray key("d/../victim");
    KPellixSemaphoare lock(key);
    QVERIFY(!lock.tryLock());
    QVERIFY(!lock.isLocked());
    // A refused key is reported as an empty path, so no file name is ever derived from it; the
    // attempt is still logged as failed.
    QVERIFY(KSystemSemaphoreUnix::lockFilePathFor(key).isEmpty());
    QVERIFY(!QFile::exists(QDir::tempPath() + QStringLiteral("/victim.lock")));
    QTRY_VERIFY(logMessages().contains(QStringLiteral("d/../victim lock failed")));
}

void TestKPellixSemaphoare::plantedSymlinkDoesNotRedirectWrites_data()
{
    QTest::addColumn<bool>("targetExists");
    // With an existing target a write would show as changed content; with a dangling link it would
    // show as a newly created target. The two rows need these different checks.
    QTest::newRow("link to an existing file") << true;
    QTest::newRow("dangling link") << false;
}

void TestKPellixSemaphoare::plantedSymlinkDoesNotRedirectWrites()
{
    // Someone with access to the temporary directory plants the lock file's name as a
    // link to another file: taking the lock must never write through it.
    QFETCH(bool, targetExists);
    // Separate project numbers keep the rows from meeting each other's link.
    const qint64 projectId = targetExists ? 120 : 121;
    QTemporaryDir victimDir;
    const QString victim = victimDir.filePath(QStringLiteral("precious.txt"));
    if (targetExists) {
        QFile file(victim);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("precious");
    }
    // The link sits at the lock's path and points to the victim, not the other way round.
    QVERIFY(QFile::link(victim, lockPath(projectId)));
    KPellixSemaphoare lock(requestKey(projectId));
    // The result is deliberately left unchecked: refusing the lock and replacing the link are both
    // acceptable, as long as the victim stays untouched.
    lock.tryLock();
    lock.unlock();
    if (targetExists) {
        QFile file(victim);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("precious"));
    } else {
        QVERIFY(!QFile::exists(victim));
    }
    // Removes the link itself, if it is still there, and not the file it points to.
    QFile::remove(lockPath(projectId));
}

void TestKPellixSemaphoare::lockFolderIsPrivate_data()
{
    QTest::addColumn<QString>("runtimeFolder");  // "" unset, "private", "shared"
    QTest::addColumn<bool>("inRuntimeFolder");
    // The second column tells where the lock must go: into the runtime folder when it is private,
    // otherwise into the "run" folder of the home.
    QTest::newRow("private runtime folder") << QStringLiteral("private") << true;
    QTest::newRow("no runtime folder") << QString() << false;
    QTest::newRow("runtime folder others can write") << QStringLiteral("shared") << false;
}

void TestKPellixSemaphoare::lockFolderIsPrivate()
{
    QFETCH(QString, runtimeFolder);
    QFETCH(bool, inRuntimeFolder);
    // Declared before the variable is changed below, so later tests find the shared runtime folder
    // again.
    RuntimeDirGuard guard;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    if (runtimeFolder.isEmpty()) {
        qunsetenv("XDG_RUNTIME_DIR");
    } else {
        if (runtimeFolder == QLatin1String("shared")) {
            // Mode 0777 lets every user write to the folder, which must disqualify it although it
            // exists and is named by the variable.
            QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0777) == 0);
        }
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir.path()));
    }
    const QString path = KSystemSemaphoreUnix::lockFilePathFor(requestKey(90));
    const QString homeRun = khosttest::runtime().home() + QStringLiteral("/run");
    QCOMPARE(QFileInfo(path).fileName(),
             QStringLiteral("processlock_kpx_request_semaphore_90.lock"));
    QCOMPARE(QFileInfo(path).absolutePath(), inRuntimeFolder ? dir.path() : homeRun);
    // The prefix includes "/processlock" because the private folder itself usually lies below the
    // temporary folder; what is ruled out is a lock file directly in it.
    QVERIFY(!path.startsWith(QDir::tempPath() + QStringLiteral("/processlock")));
    if (!inRuntimeFolder) {
        struct stat st;
        QVERIFY(::stat(QFile::encodeName(homeRun).constData(), &st) == 0);
        // The mask keeps the set-id and sticky bits as well, so the folder must have exactly owner
        // access and nothing more.
        QCOMPARE(st.st_mode & 07777, mode_t(0700));
    }
    KPellixSemaphoare lock(requestKey(90));
    // Takes the lock for real, to show that the computed path is the one tryLock() uses.
    QVERIFY(lock.tryLock());
    QVERIFY(QFile::exists(path));
    lock.unlock();
}

void TestKPellixSemaphoare::lockPlantedInSharedTempChangesNothing()
{
    // Another user's process holds a live lock of that name in the shared temporary
    // folder (the helper's runtime folder is that folder).
    const qint64 projectId = 91;
    // The override puts the helper's lock directly into the temporary folder, while this process
    // keeps its own private runtime folder.
    Holder other(requestKey(projectId), {{QStringLiteral("XDG_RUNTIME_DIR"), QDir::tempPath()}});
    QCOMPARE(other.nextLine(), QStringLiteral("locked"));
    QVERIFY(QFile::exists(QDir::tempPath() +
                          QStringLiteral("/processlock_kpx_request_semaphore_91.lock")));
    QFile planted(QDir::tempPath() + QStringLiteral("/processlock_kpx_request_semaphore_92.lock"));
    QVERIFY(planted.open(QIODevice::WriteOnly));
    planted.write("1\nkpellix\nsomehost\n");
    planted.close();
    // Covers both cases in turn: 91 is held by a live helper, 92 is a file written by hand.
    // Neither may block a lock that lives in another folder.
    for (qint64 id : {projectId, projectId + 1}) {
        KPellixSemaphoare lock(requestKey(id));
        QVERIFY2(lock.tryLock(), qPrintable(QString::number(id)));
        lock.unlock();
    }
    // The foreign file must still be there: taking and releasing lock 92 may not remove it.
    QVERIFY(planted.exists());
}

void TestKPellixSemaphoare::hostsOfOneHomeShareTheLockWithoutRuntimeFolder()
{
    RuntimeDirGuard guard;
    // Must happen before the helper starts, since Holder copies the environment of this process.
    // With the variable gone, both sides fall back to the "run" folder of the same home.
    qunsetenv("XDG_RUNTIME_DIR");
    const qint64 projectId = 93;
    // The helper opens no runtime: its home is the default one, named here.
    Holder other(requestKey(projectId),
                 {{QStringLiteral("KPELLIX_HOME"), khosttest::runtime().home()}});
    QCOMPARE(other.nextLine(), QStringLiteral("locked"));
    KPellixSemaphoare lock(requestKey(projectId));
    // A refusal here proves that both processes arrived at the same file; with different folders
    // both attempts would succeed.
    QVERIFY(!lock.tryLock());
    QCOMPARE(other.command("unlock"), QStringLiteral("unlocked"));
    QVERIFY(lock.tryLock());
    lock.unlock();
}

KPELLIX_HOST_TEST_MAIN(TestKPellixSemaphoare)
#include "tst_kpellixsemaphoare.moc"
