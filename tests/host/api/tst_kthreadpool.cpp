// Host thread pool: every task runs once on a worker, waitForDone waits for all of
// them, a shut-down pool refuses and deletes new tasks; with no address space left for a
// thread's stack, a task waits for a worker that exists or is refused when there is none,
// and waitForDone() still returns.
#include <applib/kthreadpool.h>

#include <QAtomicInt>
#include <QSet>
#include <QThread>
#include <QtTest>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <csignal>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define KPX_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KPX_ASAN 1
#endif
#endif

namespace {

// Counts its own destruction so the test sees the pool deleting tasks.
class CountingTask : public applib::KTask
{
public:
    CountingTask(std::function<void()> job, QAtomicInt* deleted)
        : KTask(std::move(job)), m_deleted(deleted)
    {
    }
    ~CountingTask() override { m_deleted->ref(); }

private:
    QAtomicInt* m_deleted;
};

// Limits this process's address space to what it maps now and 2 MiB more: enough for
// small allocations, not for the stack of another thread.
bool limitAddressSpace()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    qint64 mappedKiB = 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmSize:"))
            mappedKiB = line.mid(7).trimmed().split(' ').value(0).toLongLong();
    }
    if (mappedKiB <= 0)
        return false;
    const rlimit limit{rlim_t(mappedKiB + 2048) * 1024, rlim_t(mappedKiB + 2048) * 1024};
    return ::setrlimit(RLIMIT_AS, &limit) == 0;
}

// Threads that hold every stack the C library still has for reuse (a forked child keeps
// those of its parent's other threads), so that under the limit no thread can start.
class StackHolders
{
public:
    // False when threads could still be started after many.
    bool takeAll()
    {
        for (int i = 0; i < 32; ++i) {
            try {
                m_threads.emplace_back([this] {
                    while (!m_stop.load())
                        QThread::msleep(1);
                });
            } catch (const std::system_error&) {
                return true;
            }
        }
        return false;
    }
    ~StackHolders()
    {
        m_stop = true;
        for (std::thread& thread : m_threads)
            thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_threads;
};

// Runs `scenario` in a child process and answers its exit code; -1 when it did not end
// within the bound (a pool that waits for a task it never runs) or crashed.
int inChild(int (*scenario)())
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(scenario());
    if (child < 0)
        return -1;
    int status = 0;
    for (int i = 0; i < 400; ++i) {
        const pid_t ended = ::waitpid(child, &status, WNOHANG);
        if (ended == child)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        QTest::qSleep(25);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return -1;
}

// No worker yet and none can be started: the task is refused (and deleted), and
// waitForDone() returns. 0 when so.
int refusedScenario()
{
    StackHolders holders;
    if (!limitAddressSpace() || !holders.takeAll())
        return 4;
    applib::KThreadPool pool(2, 0, QStringLiteral("p"), 1000);
    QAtomicInt runs = 0;
    QAtomicInt deleted = 0;
    const bool first = pool.enqueue(new CountingTask([&] { runs.ref(); }, &deleted));
    const bool second = pool.enqueue(new CountingTask([&] { runs.ref(); }, &deleted));
    pool.waitForDone();
    if (first || second)
        return 3;
    return runs.loadAcquire() == 0 && deleted.loadAcquire() == 2 ? 0 : 1;
}

// One worker running, a second cannot be started: the next task waits for the first
// worker and runs, and waitForDone() returns once both ran.
int waitsForWorkerScenario()
{
    applib::KThreadPool pool(2, 0, QStringLiteral("p"), 60000);
    std::atomic<bool> release{false};
    QAtomicInt runs = 0;
    QAtomicInt deleted = 0;
    if (!pool.enqueue(new CountingTask(
            [&] {
                while (!release.load())
                    QThread::msleep(1);
                runs.ref();
            },
            &deleted)))
        return 5;
    StackHolders holders;
    if (!limitAddressSpace() || !holders.takeAll())
        return 4;
    if (!pool.enqueue(new CountingTask([&] { runs.ref(); }, &deleted)))
        return 1;
    release = true;
    pool.waitForDone();
    return runs.loadAcquire() == 2 && deleted.loadAcquire() == 2 ? 0 : 2;
}

}  // namespace

class TestKThreadPool : public QObject
{
    Q_OBJECT

private slots:
    void noThreadForATask_data()
    {
        QTest::addColumn<bool>("workerRunning");
        QTest::newRow("no worker yet: refused") << false;
        QTest::newRow("a worker running: the task waits for it") << true;
    }

    void noThreadForATask()
    {
#ifdef KPX_ASAN
        QSKIP("AddressSanitizer reserves terabytes of address space: a limit on it cannot be set");
#endif
        QFETCH(bool, workerRunning);
        const int code = inChild(workerRunning ? waitsForWorkerScenario : refusedScenario);
        QVERIFY2(code != 4, "the address space could not be limited to leave no thread room");
        QVERIFY2(code != -1, "the pool did not end: a task was neither run nor refused");
        QCOMPARE(code, 0);
    }

    void idleWorkersExpireAndComeBack()
    {
        applib::KThreadPool pool(2, 0, QStringLiteral("p"), 20);
        QAtomicInt runs = 0;
        QAtomicInt deleted = 0;
        for (int round = 0; round < 3; ++round) {
            QVERIFY(pool.enqueue(new CountingTask([&] { runs.ref(); }, &deleted)));
            pool.waitForDone();
            // Long past the expiry: the worker has ended, the next task starts another.
            QTest::qSleep(60);
        }
        QCOMPARE(runs.loadAcquire(), 3);
        QCOMPARE(deleted.loadAcquire(), 3);
    }

    void runsEveryTaskOnceOnWorkers()
    {
        applib::KThreadPool pool(3, 0, QStringLiteral("KPellix"), 1000);
        QCOMPARE(pool.name(), QStringLiteral("KPellix"));
        QCOMPARE(pool.maxThreadCount(), 3);
        QAtomicInt runs = 0;
        QAtomicInt deleted = 0;
        std::mutex mutex;
        QSet<QThread*> threads;
        for (int i = 0; i < 100; ++i) {
            QVERIFY(pool.enqueue(new CountingTask(
                [&] {
                    runs.ref();
                    std::lock_guard<std::mutex> locker(mutex);
                    threads.insert(QThread::currentThread());
                },
                &deleted)));
        }
        pool.waitForDone();
        QCOMPARE(runs.loadAcquire(), 100);
        QCOMPARE(deleted.loadAcquire(), 100);
        std::lock_guard<std::mutex> locker(mutex);
        QVERIFY(!threads.contains(QThread::currentThread()));
        QVERIFY(threads.size() <= 3);
    }

    void shutdownRefusesNewTasks()
    {
        applib::KThreadPool pool(2, 0, QStringLiteral("KPellix"), 1000);
        QAtomicInt runs = 0;
        QAtomicInt deleted = 0;
        QVERIFY(pool.enqueue(new CountingTask([&] { runs.ref(); }, &deleted)));
        pool.shutdown();
        QVERIFY(pool.isShutdown());
        QVERIFY(!pool.enqueue(new CountingTask([&] { runs.ref(); }, &deleted)));
        pool.waitForDone();
        QCOMPARE(runs.loadAcquire(), 1);
        QCOMPARE(deleted.loadAcquire(), 2);
        QVERIFY(!pool.enqueue(nullptr));
    }

    void nonPositiveMaximumUsesIdealCount()
    {
        applib::KThreadPool pool(0, 0, QStringLiteral("p"), 1000);
        QCOMPARE(pool.maxThreadCount(), QThread::idealThreadCount());
    }
};

QTEST_GUILESS_MAIN(TestKThreadPool)
#include "tst_kthreadpool.moc"
