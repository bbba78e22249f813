// Background thread pool of the host application, on threads of its own.
#pragma once

#include <hostapi/khostexport.h>

#include <QObject>
#include <QRunnable>
#include <QString>
#include <functional>
#include <memory>

class QThreadPool;

namespace applib {

/// \brief A unit of work the pool runs once and then deletes (canAutoDelete()).
///
/// \code
/// class Cleanup : public applib::KRunnable
/// {
///     void run() override { /* ... */ }
/// };
/// QThreadPool::globalInstance()->start(new Cleanup);
/// \endcode
class KHOST_EXPORT KRunnable : public QRunnable
{
public:
    KRunnable() { setAutoDelete(true); }
    bool canAutoDelete() const { return autoDelete(); }
};

/// \brief A runnable wrapping a function.
///
/// \code
/// pool.enqueue(new applib::KTask([] { qInfo() << "on a worker thread"; }));
/// \endcode
class KHOST_EXPORT KTask : public KRunnable
{
public:
    explicit KTask(std::function<void()> job);
    ~KTask() override;
    void run() override;

private:
    std::function<void()> m_job;
};

/// \brief Background thread pool of the host over QThreadPool; after shutdown() it
/// refuses tasks.
///
/// \code
/// applib::KThreadPool pool(4, 0, QStringLiteral("myhost-io"), 30000);
/// pool.enqueue(new applib::KTask([] { /* ... */ }));
/// pool.shutdown();
/// pool.waitForDone();
/// \endcode
class KHOST_EXPORT KThreadPool : public QObject
{
    Q_OBJECT
public:
    // maxThreads worker threads at most; idle workers expire after expiryMs.
    // The second argument is reserved.
    KThreadPool(int maxThreads, int reserved, const QString& name, int expiryMs,
                QObject* parent = nullptr);
    ~KThreadPool() override;

    // Unless the pool is shut down, queues the task and makes sure a worker runs it;
    // the pool takes ownership. Answers false (and deletes the task) after shutdown().
    bool enqueue(KTask* task);
    // Blocks until queued and running tasks are done.
    void waitForDone();
    // Refuses further tasks; queued and running ones still complete.
    void shutdown();
    bool isShutdown() const;
    QString name() const;
    int maxThreadCount() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

}  // namespace applib
