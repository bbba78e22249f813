// Trace ids: random version 4 UUIDs in their usual text form, none given twice, also
// across threads.
#include "http/traceid.h"

#include <QRegularExpression>
#include <QSet>
#include <QtTest>

#include <mutex>
#include <thread>
#include <vector>

using kserver::TraceId;

// Draws ids from TraceId::next() on one thread to check their text form, then on four threads at
// once to check that no value repeats. The threads share one set behind a mutex, and its final
// size is the proof, since a set drops duplicates.
class TestServerTraceId : public QObject
{
    Q_OBJECT

private slots:
    void form();
    void neverTwice();
};

void TestServerTraceId::form()
{
    static const QRegularExpression uuid(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    // More than one block of randomness per thread.
    for (int i = 0; i < 1000; ++i) {
        const QString id = QString::fromStdString(TraceId::next());
        QVERIFY2(uuid.match(id).hasMatch(), qPrintable(id));
    }
}

void TestServerTraceId::neverTwice()
{
    constexpr int kThreads = 4;
    constexpr int kEach = 5000;
    std::mutex mutex;
    QSet<QByteArray> seen;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            std::vector<std::string> ids;
            for (int i = 0; i < kEach; ++i)
                ids.push_back(TraceId::next());
            // Each thread makes its whole batch before it takes the lock, so this mutex does not
            // serialise the calls to TraceId::next() and they can overlap.
            std::lock_guard<std::mutex> lock(mutex);
            for (const std::string& id : ids)
                seen.insert(QByteArray::fromStdString(id));
        });
    }
    for (auto& thread : threads)
        thread.join();
    // Every repeated id leaves the set one short of 4 * 5000 = 20000.
    QCOMPARE(seen.size(), kThreads * kEach);
}

QTEST_GUILESS_MAIN(TestServerTraceId)
#include "tst_servertraceid.moc"
