// The wait center over the epoll wait pool, with real descriptors.
#include "ipc/waitcenter.h"
#include "kgate.h"

#include <QtTest>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// A waitable descriptor that a test signals and the callback resets, like an
// auto-reset event: an eventfd (the count folds signals) or a pipe (bytes pile up).
class TestEvent
{
public:
    explicit TestEvent(const QString& kind)
    {
        if (kind == QLatin1String("eventfd")) {
            m_read = m_write = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        } else {
            int fds[2] = {-1, -1};
            if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
                m_read = fds[0];
                m_write = fds[1];
            }
        }
        m_isEventFd = kind == QLatin1String("eventfd");
    }
    ~TestEvent()
    {
        if (m_read >= 0)
            ::close(m_read);
        if (m_write >= 0 && m_write != m_read)
            ::close(m_write);
    }
    int handle() const { return m_read; }
    bool signal()
    {
        if (m_isEventFd)
            return ::eventfd_write(m_write, 1) == 0;
        const char byte = 'x';
        return ::write(m_write, &byte, 1) == 1;
    }
    // Resets the event; answers how many signals it had collected.
    int reset()
    {
        if (m_isEventFd) {
            eventfd_t value = 0;
            return ::eventfd_read(m_read, &value) == 0 ? int(value) : 0;
        }
        char buffer[256];
        const ssize_t n = ::read(m_read, buffer, sizeof buffer);
        return n > 0 ? int(n) : 0;
    }

private:
    int m_read = -1;
    int m_write = -1;
    bool m_isEventFd = true;
};

// Standard-library synchronisation only: ThreadSanitizer cannot see through Qt's
// uninstrumented mutexes.
struct CallLog
{
    void add(int value)
    {
        std::lock_guard<std::mutex> lock(mutex);
        values.push_back(value);
    }
    QList<int> snapshot()
    {
        std::lock_guard<std::mutex> lock(mutex);
        QList<int> copy;
        for (int value : values)
            copy.append(value);
        return copy;
    }
    int count() { return snapshot().size(); }
    std::mutex mutex;
    std::vector<int> values;  // no implicitly shared Qt container across threads
};

using Gate = KGate;

}  // namespace

class TestWaitCenter : public QObject
{
    Q_OBJECT

private slots:
    void eventKinds_data();
    void signalsBeforeCallbackFoldIntoOne_data() { eventKinds_data(); }
    void signalsBeforeCallbackFoldIntoOne();
    void rearmDeliversEverySignal_data() { eventKinds_data(); }
    void rearmDeliversEverySignal();
    void unregisterFromInsideCallback();
    void unregisterFromOtherThreadWaitsForCallback();
    void samePairTwiceIsRefused();
    void refusedHandles_data();
    void refusedHandles();
    void destructionStopsEveryWait();

private:
    kconcurrent::WaitCenter m_center;
};

void TestWaitCenter::eventKinds_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("eventfd") << QStringLiteral("eventfd");
    QTest::newRow("pipe") << QStringLiteral("pipe");
}

void TestWaitCenter::signalsBeforeCallbackFoldIntoOne()
{
    QFETCH(QString, kind);
    TestEvent event(kind);
    QVERIFY(event.handle() >= 0);
    CallLog log;
    // Signalled twice before the wait is armed: the first callback sees both.
    QVERIFY(event.signal());
    QVERIFY(event.signal());
    QVERIFY(m_center.registerWait(this, event.handle(), [&](int, int result) {
        log.add(result == kconcurrent::WaitSignalled ? event.reset() : -1);
    }));
    QTRY_COMPARE(log.count(), 1);
    QVERIFY(event.signal());
    QTRY_COMPARE(log.count(), 2);
    // A second callback for the first two signals would have found nothing to reset.
    QCOMPARE(log.snapshot(), QList<int>({2, 1}));
    m_center.unregisterWait(this, event.handle());
    QVERIFY(m_center.empty());
}

void TestWaitCenter::rearmDeliversEverySignal()
{
    QFETCH(QString, kind);
    TestEvent event(kind);
    CallLog log;
    QVERIFY(m_center.registerWait(this, event.handle(), [&](int handle, int result) {
        log.add(handle == event.handle() && result == kconcurrent::WaitSignalled ? event.reset()
                                                                                 : -1);
    }));
    for (int i = 1; i <= 20; ++i) {
        QVERIFY(event.signal());
        QTRY_COMPARE(log.count(), i);
    }
    QCOMPARE(log.snapshot(), QVector<int>(20, 1).toList());
    m_center.unregisterWait(this, event.handle());
}

void TestWaitCenter::unregisterFromInsideCallback()
{
    TestEvent event(QStringLiteral("eventfd"));
    CallLog log;
    std::atomic<bool> returned{false};
    QVERIFY(m_center.registerWait(this, event.handle(), [&](int handle, int) {
        log.add(1);
        // Never reset: were the wait still armed, it would run again at once.
        m_center.unregisterWait(this, handle);
        returned = true;
    }));
    QVERIFY(event.signal());
    QTRY_VERIFY(returned.load());
    QVERIFY(m_center.empty());

    // A second wait on the same, still signalled descriptor proves that reports are
    // delivered; the unregistered callback gets none of them.
    CallLog witness;
    int witnessOwner = 0;
    QVERIFY(m_center.registerWait(&witnessOwner, event.handle(),
                                  [&](int, int) { witness.add(event.reset()); }));
    QVERIFY(event.signal());
    QTRY_VERIFY(witness.count() >= 1);
    QCOMPARE(log.count(), 1);
    m_center.unregisterWait(&witnessOwner, event.handle());
}

void TestWaitCenter::unregisterFromOtherThreadWaitsForCallback()
{
    TestEvent event(QStringLiteral("eventfd"));
    Gate entered;
    Gate release;
    std::mutex orderMutex;
    QStringList order;
    QVERIFY(m_center.registerWait(this, event.handle(), [&](int, int) {
        event.reset();
        entered.open();
        release.wait(10000);
        std::lock_guard<std::mutex> lock(orderMutex);
        order << QStringLiteral("callback returned");
    }));
    QVERIFY(event.signal());
    QVERIFY(entered.wait(10000));

    std::atomic<bool> unregistered{false};
    std::thread other([&] {
        m_center.unregisterWait(this, event.handle());
        unregistered = true;
        std::lock_guard<std::mutex> lock(orderMutex);
        order << QStringLiteral("unregister returned");
    });
    // The other thread has time to return early if it would; it must not.
    QTest::qWait(100);
    QVERIFY(!unregistered.load());
    release.open();
    other.join();
    QCOMPARE(order, QStringList({QStringLiteral("callback returned"),
                                 QStringLiteral("unregister returned")}));
    QVERIFY(m_center.empty());
}

void TestWaitCenter::samePairTwiceIsRefused()
{
    TestEvent event(QStringLiteral("eventfd"));
    TestEvent other(QStringLiteral("eventfd"));
    CallLog first;
    CallLog second;
    int secondOwner = 0;
    QVERIFY(
        m_center.registerWait(this, event.handle(), [&](int, int) { first.add(event.reset()); }));
    QVERIFY(
        !m_center.registerWait(this, event.handle(), [&](int, int) { second.add(event.reset()); }));
    // Other owner on the same handle and same owner on another handle are distinct pairs.
    QVERIFY(m_center.registerWait(&secondOwner, other.handle(), [&](int, int) { other.reset(); }));
    QVERIFY(m_center.registerWait(this, other.handle(), [&](int, int) { other.reset(); }));

    // The first registration is untouched and the refused callback never runs.
    QVERIFY(event.signal());
    QTRY_COMPARE(first.count(), 1);
    QCOMPARE(second.count(), 0);

    m_center.unregisterWait(this, event.handle());
    m_center.unregisterWait(this, event.handle());  // unknown now: nothing happens
    m_center.unregisterWait(&secondOwner, other.handle());
    QVERIFY(!m_center.empty());
    m_center.unregisterWait(this, other.handle());
    QVERIFY(m_center.empty());
}

void TestWaitCenter::refusedHandles_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("negative") << QStringLiteral("negative");
    QTest::newRow("closed descriptor") << QStringLiteral("closed");
    QTest::newRow("regular file") << QStringLiteral("file");
}

void TestWaitCenter::refusedHandles()
{
    QFETCH(QString, kind);
    int fd = -1;
    QTemporaryFile file;
    if (kind == QLatin1String("closed")) {
        fd = ::eventfd(0, EFD_CLOEXEC);
        ::close(fd);
    } else if (kind == QLatin1String("file")) {
        QVERIFY(file.open());
        fd = file.handle();  // epoll cannot wait on regular files
    }
    QVERIFY(!m_center.registerWait(this, fd, [](int, int) {}));
    QVERIFY(m_center.empty());
}

void TestWaitCenter::destructionStopsEveryWait()
{
    TestEvent event(QStringLiteral("eventfd"));
    CallLog log;
    {
        kconcurrent::WaitCenter center;
        QVERIFY(
            center.registerWait(this, event.handle(), [&](int, int) { log.add(event.reset()); }));
        QVERIFY(event.signal());
        QTRY_COMPARE(log.count(), 1);
    }
    // The destroyed center's wait is gone: a witness sees the next signal, the old
    // callback does not.
    CallLog witness;
    QVERIFY(
        m_center.registerWait(this, event.handle(), [&](int, int) { witness.add(event.reset()); }));
    QVERIFY(event.signal());
    QTRY_COMPARE(witness.count(), 1);
    QCOMPARE(log.count(), 1);
    m_center.unregisterWait(this, event.handle());
}

QTEST_GUILESS_MAIN(TestWaitCenter)
#include "tst_waitcenter.moc"
