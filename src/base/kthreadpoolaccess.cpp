#include "kthreadpoolaccess.h"

#include <applib/kthreadpool.h>

#include <QThread>
#include <future>
#include <memory>

applib::KThreadPool* threadPool()
{
    // A function-local static: created once under the compiler's thread-safe
    // initialisation, destroyed at process exit after its queued jobs have run.
    static applib::KThreadPool pool(QThread::idealThreadCount(), 0, QStringLiteral("KPellix"), 1000,
                                    nullptr);
    return &pool;
}

bool postToPool(std::function<void()> job)
{
    // The packaged task keeps what the job throws in its (dropped) future.
    auto task = std::make_shared<std::packaged_task<void()>>(std::move(job));
    applib::KThreadPool* pool = threadPool();
    return !pool->isShutdown() && pool->enqueue(new applib::KTask([task]() { (*task)(); }));
}
