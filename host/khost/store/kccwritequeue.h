// The write queue of the configuration-center store: one writer thread per process that
// runs queued write requests one after another through an executor (the environment's
// write transaction) and calls each request's callback on that thread afterwards.
//
// Threads: enqueue(), runSync() and waitForWrites() from any thread; start() and stop()
// from the thread that opens and closes the store. A forked child sees the queue as
// stopped (the writer thread belongs to the parent).
#pragma once

#include "kccstore_p.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <sys/types.h>

namespace khost {

class KccWriteQueue
{
public:
    // Runs one request; answers the LMDB return code, 0 on success.
    using Executor = std::function<int(const kccstore::Request&)>;

    ~KccWriteQueue();

    // Starts the writer thread; requests are accepted from now on.
    void start(Executor executor);
    // Refuses new requests, lets the queued ones finish (their callbacks run) and joins
    // the writer thread. Answers false, doing nothing, when called on the writer thread.
    bool stop();
    // Forgets a writer thread and queue inherited from the parent process over fork().
    void abandon();

    // See kccstore::enqueue and kccstore::runSync.
    bool enqueue(kccstore::Request request);
    bool runSync(const kccstore::Request& request, int& rc);
    // Blocks until every request queued so far is done; at once on the writer thread.
    void waitForWrites();

private:
    struct Job
    {
        kccstore::Request request;
        std::shared_ptr<std::promise<int>> done;  // set for synchronous requests
    };

    bool forkedChild() const;
    bool onWriterThread() const;
    void writerLoop();

    Executor m_executor;
    mutable std::mutex m_mutex;
    std::condition_variable m_queueCv;
    std::condition_variable m_idleCv;
    std::deque<Job> m_queue;
    bool m_accepting = false;
    bool m_stopping = false;
    bool m_busy = false;
    std::thread* m_writer = nullptr;
    std::thread::id m_writerId;
    pid_t m_ownerPid = 0;
};

}  // namespace khost
