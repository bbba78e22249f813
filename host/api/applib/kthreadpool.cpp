#include "kthreadpool.h"

#include <QThread>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#if defined(__SANITIZE_THREAD__)
// Qt's mutexes are not instrumented: mark the hand-over of a task to its worker for
// ThreadSanitizer builds.
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#define KHOST_TSAN_ACQUIRE(p) __tsan_acquire(p)
#define KHOST_TSAN_RELEASE(p) __tsan_release(p)
#else
#define KHOST_TSAN_ACQUIRE(p) ((void)0)
#define KHOST_TSAN_RELEASE(p) ((void)0)
#endif

namespace applib {

KTask::KTask(std::function<void()> job) : m_job(std::move(job)) {}

KTask::~KTask() = default;

void KTask::run()
{
    KHOST_TSAN_ACQUIRE(this);
    if (m_job)
        m_job();
}

// The workers are the pool's own threads rather than QThreadPool's: QThreadPool gives a
// task to a thread it is about to create and, when that thread cannot be created (no
// address space left for its stack), neither runs the task nor lets waitForDone()
// return. Here a worker that cannot be created is known at once: the task waits for a
// worker that exists, or is refused when there is none.
struct KThreadPool::Private
{
    void work();
    // Whether a worker was added (called with `mutex` held).
    bool addWorker();
    // Joins the workers that expired (called with `mutex` held; they no longer need it).
    void joinExpired();

    mutable std::mutex mutex;
    std::condition_variable wake;  // a task queued, or the pool closing
    std::condition_variable idle;  // the last task done
    std::deque<KTask*> queue;
    std::list<std::thread> workers;
    std::list<std::thread::id> expired;
    int maxThreads = 1;
    int expiryMs = 30000;  // negative: never
    int waiting = 0;       // workers waiting for a task
    int running = 0;       // tasks being run
    bool shutDown = false;
    bool closing = false;
    QString name;
};

void KThreadPool::Private::work()
{
    std::unique_lock<std::mutex> locker(mutex);
    for (;;) {
        if (queue.empty() && !closing) {
            ++waiting;
            const auto ready = [this] { return !queue.empty() || closing; };
            // A negative expiry: idle workers stay (as with QThreadPool).
            bool woken = true;
            if (expiryMs < 0)
                wake.wait(locker, ready);
            else
                woken = wake.wait_for(locker, std::chrono::milliseconds(expiryMs), ready);
            --waiting;
            if (!woken) {
                expired.push_back(std::this_thread::get_id());
                return;
            }
        }
        if (queue.empty())
            return;  // closing
        KTask* task = queue.front();
        queue.pop_front();
        ++running;
        locker.unlock();
        task->run();
        if (task->autoDelete())
            delete task;
        locker.lock();
        --running;
        if (running == 0 && queue.empty())
            idle.notify_all();
    }
}

bool KThreadPool::Private::addWorker()
{
    joinExpired();
    try {
        workers.emplace_back([this] { work(); });
        return true;
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
    return false;
}

void KThreadPool::Private::joinExpired()
{
    for (const std::thread::id id : expired) {
        for (auto it = workers.begin(); it != workers.end(); ++it) {
            if (it->get_id() == id) {
                it->join();
                workers.erase(it);
                break;
            }
        }
    }
    expired.clear();
}

KThreadPool::KThreadPool(int maxThreads, int, const QString& name, int expiryMs, QObject* parent)
    : QObject(parent), d(new Private)
{
    d->name = name;
    d->maxThreads = maxThreads > 0 ? maxThreads : QThread::idealThreadCount();
    d->expiryMs = expiryMs;
    setObjectName(name);
}

KThreadPool::~KThreadPool()
{
    shutdown();
    waitForDone();
    std::list<std::thread> workers;
    {
        std::lock_guard<std::mutex> locker(d->mutex);
        d->closing = true;
        d->wake.notify_all();
        workers.swap(d->workers);
    }
    for (std::thread& worker : workers)
        worker.join();
}

bool KThreadPool::enqueue(KTask* task)
{
    if (!task)
        return false;
    std::unique_lock<std::mutex> locker(d->mutex);
    // Checked under the mutex so that shutdown() cannot slip in between the check and
    // the queueing.
    bool refused = d->shutDown;
    if (!refused) {
        task->setAutoDelete(true);
        KHOST_TSAN_RELEASE(task);
        d->queue.push_back(task);
        const int alive = static_cast<int>(d->workers.size() - d->expired.size());
        if (static_cast<int>(d->queue.size()) > d->waiting && alive < d->maxThreads &&
            !d->addWorker() && alive == 0) {
            // No worker to run it, now or later.
            d->queue.pop_back();
            refused = true;
        }
    }
    if (!refused) {
        d->wake.notify_one();
        return true;
    }
    locker.unlock();
    delete task;
    return false;
}

void KThreadPool::waitForDone()
{
    std::unique_lock<std::mutex> locker(d->mutex);
    d->idle.wait(locker, [this] { return d->running == 0 && d->queue.empty(); });
    d->joinExpired();
}

void KThreadPool::shutdown()
{
    std::lock_guard<std::mutex> locker(d->mutex);
    d->shutDown = true;
}

bool KThreadPool::isShutdown() const
{
    std::lock_guard<std::mutex> locker(d->mutex);
    return d->shutDown;
}

QString KThreadPool::name() const
{
    return d->name;
}

int KThreadPool::maxThreadCount() const
{
    return d->maxThreads;
}

}  // namespace applib
