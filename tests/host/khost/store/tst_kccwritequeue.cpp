// The store's write queue on its own, with an executor that records what it ran: order,
// the writer thread, requests from a callback, and what stop() lets finish or refuses.
#include <khost/store/kccwritequeue.h>

#include <QtTest>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

using khost::KccWriteQueue;
using khost::kccstore::Request;

namespace {

// The tag travels in request.user and comes back as the executor's return code, so a test can
// follow one request from queue to result. The callback may stay empty for runSync(), which
// reports through its rc argument.
Request tagged(int tag, runlib::kcc::WriteCallback callback = {})
{
    Request request;
    request.user.insert(QStringLiteral("tag"), tag);
    request.callback = std::move(callback);
    return request;
}

// Runs every request, answering its tag as the return code (tag 0 succeeds).
struct RecordingExecutor
{
    std::mutex mutex;
    std::vector<int> ran;
    std::vector<std::thread::id> threads;

    // The lambda holds a pointer to this recorder, so each test declares the recorder before the
    // queue and it is destroyed after it.
    KccWriteQueue::Executor executor()
    {
        return [this](const Request& request) {
            const int tag = request.user.value(QStringLiteral("tag")).toInt();
            // One lock covers both appends, which keeps ran and threads matched index by index.
            std::lock_guard<std::mutex> locker(mutex);
            ran.push_back(tag);
            threads.push_back(std::this_thread::get_id());
            return tag;
        };
    }
};

}  // namespace

class TestKccWriteQueue : public QObject
{
    Q_OBJECT

private slots:
    void runsInOrderOnOneWriterThread()
    {
        RecordingExecutor recorder;
        KccWriteQueue queue;
        queue.start(recorder.executor());
        std::vector<std::pair<bool, int>> results;
        std::mutex mutex;
        for (int tag : {0, 5, 0, 7}) {
            QVERIFY(queue.enqueue(tagged(tag, [&](bool ok, const QVariantMap& info) {
                std::lock_guard<std::mutex> locker(mutex);
                results.emplace_back(ok, info.value(QStringLiteral("ccSdkMdbxError")).toInt());
            })));
        }
        // The vectors are read below without their locks, so every request and its callback must
        // have finished by here.
        queue.waitForWrites();
        QCOMPARE(recorder.ran, (std::vector<int>{0, 5, 0, 7}));
        QCOMPARE(results.size(), size_t(4));
        QCOMPARE(results[0], std::make_pair(true, 0));
        // Tag 5 is returned by the executor and arrives as ok == false with code 5; tag 0 arrives
        // as ok == true. A missing key would also read as 0.
        QCOMPARE(results[1], std::make_pair(false, 5));
        QCOMPARE(results[3], std::make_pair(false, 7));
        for (const std::thread::id& id : recorder.threads) {
            QCOMPARE(id, recorder.threads.front());
            QVERIFY(id != std::this_thread::get_id());
        }
        QVERIFY(queue.stop());
    }

    void runSyncFromACallbackRunsInline()
    {
        RecordingExecutor recorder;
        KccWriteQueue queue;
        queue.start(recorder.executor());
        std::atomic<int> innerRc{-1};
        std::atomic<bool> innerAccepted{false};
        std::atomic<bool> stopFromWriter{true};
        QVERIFY(queue.enqueue(tagged(0, [&](bool, const QVariantMap&) {
            int rc = -1;
            // This callback occupies the only writer thread, so queueing tag 3 and waiting for it
            // would never end. It has to run inline.
            innerAccepted = queue.runSync(tagged(3), rc);
            innerRc = rc;
            stopFromWriter = queue.stop();  // refused on the writer thread
            queue.waitForWrites();          // must not wait for itself
        })));
        queue.waitForWrites();
        QVERIFY(innerAccepted);
        QCOMPARE(innerRc.load(), 3);
        QVERIFY(!stopFromWriter);
        // Tag 0 is recorded before its callback starts, and tag 3 from inside that callback.
        QCOMPARE(recorder.ran, (std::vector<int>{0, 3}));
        int rc = -1;
        // The refused stop() left the queue running. The return value only says the request was
        // accepted; the executor's failure code 9 comes back in rc.
        QVERIFY(queue.runSync(tagged(9), rc));
        QCOMPARE(rc, 9);
        QVERIFY(queue.stop());
    }

    void stopFinishesQueuedRequestsThenRefuses()
    {
        RecordingExecutor recorder;
        KccWriteQueue queue;
        queue.start(recorder.executor());
        std::atomic<int> callbacks{0};
        for (int i = 0; i < 50; ++i)
            QVERIFY(queue.enqueue(tagged(0, [&](bool, const QVariantMap&) { ++callbacks; })));
        // There is no waitForWrites() before this, so stop() itself has to drain all 50 requests
        // and their callbacks.
        QVERIFY(queue.stop());
        QCOMPARE(callbacks.load(), 50);
        QCOMPARE(recorder.ran.size(), size_t(50));

        bool called = false;
        // A refused request is dropped without calling its callback, so the caller learns of it
        // from the return value alone.
        QVERIFY(!queue.enqueue(tagged(0, [&](bool, const QVariantMap&) { called = true; })));
        int rc = -1;
        QVERIFY(!queue.runSync(tagged(0), rc));
        // Waiting on a stopped queue has to return at once instead of blocking.
        queue.waitForWrites();
        QVERIFY(!called);
        QCOMPARE(recorder.ran.size(), size_t(50));
    }
};

QTEST_GUILESS_MAIN(TestKccWriteQueue)
#include "tst_kccwritequeue.moc"
