#include "kthreadpool.h"

#include <QThread>
#include <QThreadPool>
#include <mutex>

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

struct KThreadPool::Private
{
    QThreadPool pool;
    mutable std::mutex mutex;
    bool shutDown = false;
    QString name;
};

KThreadPool::KThreadPool(int maxThreads, int, const QString& name, int expiryMs, QObject* parent)
    : QObject(parent), d(new Private)
{
    d->name = name;
    d->pool.setObjectName(name);
    d->pool.setMaxThreadCount(maxThreads > 0 ? maxThreads : QThread::idealThreadCount());
    d->pool.setExpiryTimeout(expiryMs);
    setObjectName(name);
}

KThreadPool::~KThreadPool()
{
    shutdown();
    waitForDone();
}

bool KThreadPool::enqueue(KTask* task)
{
    if (!task)
        return false;
    std::unique_lock<std::mutex> locker(d->mutex);
    if (d->shutDown) {
        locker.unlock();
        delete task;
        return false;
    }
    // Started under the mutex so that shutdown() cannot slip in between the check and
    // the start; QThreadPool wakes or adds a worker itself.
    task->setAutoDelete(true);
    KHOST_TSAN_RELEASE(task);
    d->pool.start(task);
    return true;
}

void KThreadPool::waitForDone()
{
    d->pool.waitForDone();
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
    return d->pool.maxThreadCount();
}

}  // namespace applib
