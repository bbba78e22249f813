// Host thread pool: every task runs once on a worker, waitForDone waits for all of
// them, a shut-down pool refuses and deletes new tasks.
#include <applib/kthreadpool.h>

#include <QAtomicInt>
#include <QSet>
#include <QThread>
#include <QtTest>
#include <mutex>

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

}  // namespace

class TestKThreadPool : public QObject
{
    Q_OBJECT

private slots:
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
