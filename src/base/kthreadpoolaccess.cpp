#include "kthreadpoolaccess.h"

#include <applib/kthreadpool.h>

#include <QThread>
#include <memory>

applib::KThreadPool* threadPool()
{
    // A function-local static: created once under the compiler's thread-safe
    // initialisation, destroyed at process exit after its queued jobs have run.
    static applib::KThreadPool pool(QThread::idealThreadCount(), 0, QStringLiteral("KPellix"), 1000,
                                    nullptr);
    return &pool;
}

std::future<void> postToPool(std::function<void()> job)
{
    auto task = std::make_shared<std::packaged_task<void()>>(std::move(job));
    std::future<void> future = task->get_future();
    applib::KThreadPool* pool = threadPool();
    if (!pool->isShutdown()) {
        pool->enqueue(new applib::KTask([task]() { (*task)(); }));
    }
    return future;
}
