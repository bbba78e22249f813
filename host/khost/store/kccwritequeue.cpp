/*
 * Runs store writes one at a time. Callers append jobs to a deque under one mutex, and a single
 * thread takes them from the front, runs each through the executor with the mutex released, and
 * reports the return code through a promise or the request's callback. start() has to come before
 * any request is accepted, and stop() drains the deque before it joins. The process id noted by
 * start() tells a forked child that the thread is not its own.
 */
#include "kccwritequeue.h"

#include <lmdb.h>

#include <QtGlobal>

#include <unistd.h>
#include <cerrno>
#include <new>

namespace khost {

namespace {

void runCallback(const kccstore::Request& request, int rc)
{
    if (!request.callback)
        return;
    try {
        // The copy leaves the request's own map unchanged; an entry of the same name in it is
        // replaced by the return code.
        QVariantMap info = request.user;
        info.insert(QStringLiteral("ccSdkMdbxError"), rc);
        request.callback(rc == 0, info);
    } catch (const std::bad_alloc&) {
        // The writer thread must live on, and the caller still learns that its request
        // ended (as a failure: it cannot be told what it needed the memory for).
        qWarning("kcc: out of memory while reporting a store write");
        try {
            request.callback(false, QVariantMap());
        } catch (const std::bad_alloc&) {
        }
    }
}

}  // namespace

KccWriteQueue::~KccWriteQueue()
{
    // A writer inherited over fork() belongs to the parent and is never joined here.
    if (!forkedChild())
        stop();
}

bool KccWriteQueue::forkedChild() const
{
    // An owner of 0 means no writer has been started, or it has been stopped or abandoned.
    return m_ownerPid != 0 && m_ownerPid != ::getpid();
}

bool KccWriteQueue::onWriterThread() const
{
    return m_writer && std::this_thread::get_id() == m_writerId;
}

void KccWriteQueue::start(Executor executor)
{
    // Held until m_writerId is set: writerLoop() needs this mutex first, so no callback can run
    // before onWriterThread() is able to recognise its thread.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_executor = std::move(executor);
    m_accepting = true;
    m_stopping = false;
    m_busy = false;
    m_ownerPid = ::getpid();
    m_writer = new std::thread(&KccWriteQueue::writerLoop, this);
    m_writerId = m_writer->get_id();
}

bool KccWriteQueue::stop()
{
    std::thread* writer = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A thread that joined itself would never return.
        if (onWriterThread())
            return false;
        m_accepting = false;
        m_stopping = true;
        writer = m_writer;
        m_queueCv.notify_all();
    }
    if (writer) {
        // Joined with the mutex released, because the writer needs it to take the remaining jobs.
        writer->join();
        delete writer;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_writer = nullptr;
    m_writerId = std::thread::id();
    m_stopping = false;
    m_ownerPid = 0;
    return true;
}

void KccWriteQueue::abandon()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The pointer is dropped without join or delete: the thread does not exist in this process,
    // and destroying a joinable std::thread ends the program.
    m_writer = nullptr;
    m_writerId = std::thread::id();
    m_queue.clear();
    m_accepting = false;
    m_stopping = false;
    m_busy = false;
    m_ownerPid = 0;
}

void KccWriteQueue::writerLoop()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_queueCv.wait(lock, [this] { return !m_queue.empty() || m_stopping; });
        if (m_queue.empty())
            break;  // stopping, and everything queued is done
        {
            // The inner scope destroys the job, with whatever its callback captured, before the
            // mutex is taken again.
            Job job = std::move(m_queue.front());
            m_queue.pop_front();
            // Set before unlocking; otherwise waitForWrites() could find the queue empty while
            // this job is still running.
            m_busy = true;
            lock.unlock();
            const int rc = m_executor(job.request);
            // LMDB aborts the whole transaction: the previous data stays as it was.
            if (rc == ENOSPC)
                qWarning(
                    "kcc: a write request failed: no space left on the device holding the store "
                    "(%d)",
                    rc);
            else if (rc != 0)
                qWarning("kcc: a write request failed: %s (%d)", mdb_strerror(rc), rc);
            if (job.done)
                job.done->set_value(rc);
            else
                runCallback(job.request, rc);
        }
        lock.lock();
        m_busy = false;
        if (m_queue.empty())
            m_idleCv.notify_all();
    }
    m_idleCv.notify_all();
}

bool KccWriteQueue::enqueue(kccstore::Request request)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The fork copies m_accepting as true, so the process id has to be checked as well.
    if (!m_accepting || forkedChild())
        return false;
    // No promise marks the job as asynchronous. True means queued, not committed; the outcome goes
    // to the callback.
    m_queue.push_back(Job{std::move(request), nullptr});
    m_queueCv.notify_one();
    return true;
}

bool KccWriteQueue::runSync(const kccstore::Request& request, int& rc)
{
    std::future<int> result;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_accepting || forkedChild())
            return false;
        // On the writer thread, waiting for a queued job would block the one thread able to run
        // it. The future then stays invalid, which selects the direct call below.
        if (!onWriterThread()) {
            auto done = std::make_shared<std::promise<int>>();
            result = done->get_future();
            Job job;
            job.request = request;
            job.request.callback = nullptr;
            job.done = done;
            m_queue.push_back(std::move(job));
            m_queueCv.notify_one();
        }
    }
    // From a write callback the request runs right here, after the current one.
    rc = result.valid() ? result.get() : m_executor(request);
    return true;
}

void KccWriteQueue::waitForWrites()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (forkedChild() || onWriterThread())
        return;
    // The whole queue has to be empty, so requests added by other threads during the wait prolong
    // it.
    m_idleCv.wait(lock, [this] { return m_queue.empty() && !m_busy; });
}

}  // namespace khost
