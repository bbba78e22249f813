// The notifier registry over a wait center, with eventfd notifiers.
#include "ipc/notifier.h"
#include "ipc/notifierregistry.h"
#include "ipc/waitcenter.h"

#include <QtTest>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <sys/eventfd.h>

namespace {

// The notifier callbacks write here while the test thread reads, so calls is atomic and errors is
// touched only under the mutex. The callbacks keep a reference, so an instance must outlive every
// callback that can still run.
struct Counters
{
    std::atomic<int> calls{0};
    std::mutex mutex;
    std::vector<int> errors;
    // Copies under the lock, so the caller compares a snapshot that a late error callback can no
    // longer change.
    QList<int> errorList()
    {
        std::lock_guard<std::mutex> lock(mutex);
        QList<int> list;
        for (int e : errors)
            list.append(e);
        return list;
    }
};

// Builds a notifier whose first callback counts signals and whose second records error codes. With
// keepWatching false, the first signal is also the last one the registry delivers.
std::shared_ptr<KIC::Notifier> makeNotifier(Counters& counters, bool keepWatching = true)
{
    return std::make_shared<KIC::Notifier>(
        [&counters, keepWatching] {
            ++counters.calls;
            return keepWatching;
        },
        [&counters](int code) {
            std::lock_guard<std::mutex> lock(counters.mutex);
            counters.errors.push_back(code);
        });
}

bool signal(const std::shared_ptr<KIC::Notifier>& notifier)
{
    // Adds 1 to the eventfd counter, which makes the descriptor readable. eventfd_write returns 0
    // on success.
    return ::eventfd_write(notifier->handle(), 1) == 0;
}

// A wait center that refuses every registration.
class RefusingWaitCenter : public kconcurrent::IWaitCenter
{
public:
    // Returning false drives the registry down its failure path without needing a bad descriptor.
    bool registerWait(const void*, kconcurrent::WaitHandle, Callback) override { return false; }
    void unregisterWait(const void*, kconcurrent::WaitHandle) override {}
    bool empty() const override { return true; }
};

}  // namespace

class TestNotifierRegistry : public QObject
{
    Q_OBJECT

private slots:
    void signalledNotifierRunsUntilStopped();
    void callbackFalseStopsWatching();
    void sixtyFourthIsRefused();
    void stopReportsAndRefusesAdds();
    void refusedWaitGivesErrorFive();
};

void TestNotifierRegistry::signalledNotifierRunsUntilStopped()
{
    auto center = std::make_shared<kconcurrent::WaitCenter>();
    KIC::NotifierRegistry registry(center);
    Counters counters;
    auto notifier = makeNotifier(counters);
    QVERIFY(notifier->isValid());
    QCOMPARE(registry.add(notifier), 0);
    // Each call is awaited before the next signal, because an eventfd adds up writes: two quick
    // signals could arrive as a single call and the count would fall short.
    for (int i = 1; i <= 3; ++i) {
        QVERIFY(signal(notifier));
        QTRY_COMPARE(counters.calls.load(), i);
    }
    // Stopping removes the wait from the center and reports code 2 once to the notifier that is
    // still registered.
    registry.stop();
    QVERIFY(center->empty());
    QCOMPARE(counters.errorList(), QList<int>({2}));
}

void TestNotifierRegistry::callbackFalseStopsWatching()
{
    auto center = std::make_shared<kconcurrent::WaitCenter>();
    KIC::NotifierRegistry registry(center);
    Counters counters;
    auto notifier = makeNotifier(counters, false);
    QCOMPARE(registry.add(notifier), 0);
    QVERIFY(signal(notifier));
    // Polled, since the wait is removed only after the callback has returned false, at a moment
    // the test does not control.
    QTRY_VERIFY(center->empty());
    QCOMPARE(registry.count(), 0);
    QCOMPARE(counters.calls.load(), 1);
    // No longer registered: stop() has nothing to report to it.
    registry.stop();
    QCOMPARE(counters.errorList(), QList<int>());
}

void TestNotifierRegistry::sixtyFourthIsRefused()
{
    auto center = std::make_shared<kconcurrent::WaitCenter>();
    KIC::NotifierRegistry registry(center);
    Counters counters;
    std::vector<std::shared_ptr<KIC::Notifier>> notifiers;
    // 63 notifiers fill the registry. They all share one Counters, so its totals are sums over the
    // whole set.
    for (int i = 0; i < 63; ++i) {
        notifiers.push_back(makeNotifier(counters));
        QCOMPARE(registry.add(notifiers.back()), 0);
    }
    Counters extra;
    auto sixtyFourth = makeNotifier(extra);
    // A full registry answers 3 and leaves the count at 63.
    QCOMPARE(registry.add(sixtyFourth), 3);
    QCOMPARE(registry.count(), 63);
    // The refused one is not watched; the last accepted one is.
    QVERIFY(signal(sixtyFourth));
    // Signalled after the refused one, so the call awaited next also gives a wrongly kept watch on
    // the refused one time to show up in extra.
    QVERIFY(signal(notifiers.back()));
    QTRY_COMPARE(counters.calls.load(), 1);
    QCOMPARE(extra.calls.load(), 0);
    registry.stop();
    // One error for each accepted notifier, so 63 entries in the shared list.
    QCOMPARE(counters.errorList().size(), 63);
    QVERIFY(center->empty());
}

void TestNotifierRegistry::stopReportsAndRefusesAdds()
{
    auto center = std::make_shared<kconcurrent::WaitCenter>();
    KIC::NotifierRegistry registry(center);
    Counters first;
    Counters second;
    auto a = makeNotifier(first);
    auto b = makeNotifier(second);
    QCOMPARE(registry.add(a), 0);
    QCOMPARE(registry.add(b), 0);
    registry.stop();
    QCOMPARE(first.errorList(), QList<int>({2}));
    QCOMPARE(second.errorList(), QList<int>({2}));
    QVERIFY(center->empty());
    Counters later;
    QCOMPARE(registry.add(makeNotifier(later)), 2);
    // Having been registered before makes no difference: once stopped, the registry answers 2 to
    // old and new notifiers alike.
    QCOMPARE(registry.add(a), 2);
    QCOMPARE(registry.count(), 0);
    // A refused add is told through the return value only; the error callback stays silent.
    QCOMPARE(later.errorList(), QList<int>());
}

void TestNotifierRegistry::refusedWaitGivesErrorFive()
{
    KIC::NotifierRegistry registry(std::make_shared<RefusingWaitCenter>());
    Counters counters;
    // The add itself still answers 0. The refusal arrives through the error callback as 5, and the
    // notifier is not kept. The checks below do not poll, so this must all have happened by the
    // time add() returns.
    QCOMPARE(registry.add(makeNotifier(counters)), 0);
    QCOMPARE(registry.count(), 0);
    QCOMPARE(counters.errorList(), QList<int>({5}));
}

QTEST_GUILESS_MAIN(TestNotifierRegistry)
#include "tst_notifierregistry.moc"
