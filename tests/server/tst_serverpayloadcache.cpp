// The payload cache alone: bounded by bytes, least recently used out first, a payload
// larger than the bound handed out but not kept, and each entry built once.
#include "data/payloadcache.h"

#include <QtTest>

using kserver::Payload;
using kserver::PayloadCache;

namespace {

// Obtains (project, 0, to) with a payload of `size` bytes; counts the builds.
bool fetch(PayloadCache& cache, qint64 to, int size, int& builds, Payload* out = nullptr)
{
    Payload payload;
    const bool ok = cache.obtain(
        1, 0, to,
        [&](Payload& built) {
            ++builds;
            built.body = QByteArray(size, static_cast<char>('a' + to % 26));
            built.etag = QByteArray(32, '0');
            return true;
        },
        payload);
    if (out)
        *out = payload;
    return ok;
}

}  // namespace

class TestServerPayloadCache : public QObject
{
    Q_OBJECT

private slots:
    void keepsWithinBytes();
    void leastRecentlyUsedGoesFirst();
    void oversizedIsServedNotKept();
    void zeroKeepsNothing();
    void failedBuildIsNotKept();
};

void TestServerPayloadCache::keepsWithinBytes()
{
    // Each entry costs its body plus the 32-byte ETag: 1032 bytes.
    PayloadCache cache(10 * 1032);
    int builds = 0;
    for (int v = 1; v <= 25; ++v)
        QVERIFY(fetch(cache, v, 1000, builds));
    QCOMPARE(builds, 25);
    QCOMPARE(cache.size(), 10);
    QCOMPARE(cache.bytes(), qint64(10 * 1032));
    // The last ten are there, the first ones are built again.
    for (int v = 16; v <= 25; ++v)
        QVERIFY(fetch(cache, v, 1000, builds));
    QCOMPARE(builds, 25);
    QVERIFY(fetch(cache, 1, 1000, builds));
    QCOMPARE(builds, 26);
    QVERIFY(cache.bytes() <= cache.capacity());
}

void TestServerPayloadCache::leastRecentlyUsedGoesFirst()
{
    PayloadCache cache(3 * 1032);
    int builds = 0;
    for (int v = 1; v <= 3; ++v)
        fetch(cache, v, 1000, builds);
    fetch(cache, 1, 1000, builds);  // 1 is now the most recently used
    fetch(cache, 4, 1000, builds);  // drops 2
    QCOMPARE(builds, 4);
    fetch(cache, 1, 1000, builds);
    fetch(cache, 3, 1000, builds);
    QCOMPARE(builds, 4);
    fetch(cache, 2, 1000, builds);
    QCOMPARE(builds, 5);
}

void TestServerPayloadCache::oversizedIsServedNotKept()
{
    PayloadCache cache(4096);
    int builds = 0;
    fetch(cache, 1, 1000, builds);
    Payload big;
    QVERIFY(fetch(cache, 2, 8000, builds, &big));
    QCOMPARE(big.body.size(), 8000);
    QCOMPARE(cache.size(), 1);  // the small one stays
    fetch(cache, 2, 8000, builds);
    QCOMPARE(builds, 3);
}

void TestServerPayloadCache::zeroKeepsNothing()
{
    PayloadCache cache(0);
    int builds = 0;
    Payload payload;
    QVERIFY(fetch(cache, 1, 10, builds, &payload));
    QCOMPARE(payload.body, QByteArray(10, 'b'));
    fetch(cache, 1, 10, builds);
    QCOMPARE(builds, 2);
    QCOMPARE(cache.size(), 0);
    QCOMPARE(cache.bytes(), qint64(0));
}

void TestServerPayloadCache::failedBuildIsNotKept()
{
    PayloadCache cache(1 << 20);
    Payload payload;
    QVERIFY(!cache.obtain(
        1, 0, 1, [](Payload&) { return false; }, payload));
    QCOMPARE(cache.size(), 0);
    int builds = 0;
    QVERIFY(fetch(cache, 1, 10, builds));
    QCOMPARE(builds, 1);
}

QTEST_GUILESS_MAIN(TestServerPayloadCache)
#include "tst_serverpayloadcache.moc"
