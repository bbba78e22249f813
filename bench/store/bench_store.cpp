// Store write: one request of 100,000 entries through the host store (encoding, sorting,
// queueing to the writer thread, one durable transaction, callback) against raw LMDB
// putting the same sorted entries in one durable transaction of its own environment
// (mdb_put per entry, and through one cursor). The ratios are printed at the end
// (goal: the store within 1.3x of raw).
#include <khost/store/kccstore.h>
#include <runlib/kcc.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <lmdb.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

namespace {

constexpr int kEntries = 100000;

struct Entry
{
    QString key;
    QString value;
};

const std::vector<Entry>& entries()
{
    static const std::vector<Entry> all = [] {
        std::vector<Entry> v;
        v.reserve(kEntries);
        for (int i = 0; i < kEntries; ++i) {
            // Item keys of a data store: "<id>/value", values of typical item size.
            const QString id = QString::number(1000000 + i);
            v.push_back(
                Entry{id + QStringLiteral("/value"),
                      QStringLiteral("{\"enabled\":true,\"rollout\":%1,\"name\":\"item-%2\"}")
                          .arg(i % 100)
                          .arg(i)});
        }
        return v;
    }();
    return all;
}

void BM_StoreWrite(benchmark::State& state)
{
    QTemporaryDir dir;
    khost::KccStore store;
    if (!store.open(dir.path() + QStringLiteral("/kcc"))) {
        state.SkipWithError("cannot open the store");
        return;
    }
    QList<runlib::kcc::WriteOp> ops;
    ops.reserve(kEntries);
    for (const Entry& e : entries())
        ops.append(runlib::kcc::WriteOp{e.key, e.value, runlib::kcc::WriteOp::Put});
    runlib::kcc::StoreWrite write;
    write.ops = ops;
    write.store = QStringLiteral("kpx_1_data");
    bool allOk = true;
    for (auto _ : state) {
        runlib::kcc::MultiWriteOptions options;
        options.callback = [&allOk](bool ok, const QVariantMap&) { allOk = allOk && ok; };
        runlib::kcc::service()->write({write}, options);
        store.waitForWrites();
    }
    store.close();
    if (!allOk)
        state.SkipWithError("a write failed");
}

// Raw LMDB, the same sorted entries in one durable transaction: mdb_put per entry, or
// (useCursor) mdb_cursor_put through one cursor, which is what the store does.
void rawLmdbWrite(benchmark::State& state, bool useCursor)
{
    QTemporaryDir dir;
    MDB_env* env = nullptr;
    mdb_env_create(&env);
    mdb_env_set_maxdbs(env, 16);
    mdb_env_set_mapsize(env, size_t(64) << 20);
    if (mdb_env_open(env, QFile::encodeName(dir.path()).constData(), 0, 0600) != 0) {
        state.SkipWithError("cannot open the environment");
        mdb_env_close(env);
        return;
    }
    // The raw side gets its bytes ready-made and sorted, outside the timing.
    std::vector<std::pair<QByteArray, QByteArray>> sorted;
    sorted.reserve(kEntries);
    for (const Entry& e : entries())
        sorted.emplace_back(e.key.toUtf8(), e.value.toUtf8());
    std::sort(sorted.begin(), sorted.end());
    bool allOk = true;
    for (auto _ : state) {
        MDB_txn* txn = nullptr;
        MDB_dbi dbi = 0;
        int rc = mdb_txn_begin(env, nullptr, 0, &txn);
        MDB_cursor* cursor = nullptr;
        if (rc == 0)
            rc = mdb_dbi_open(txn, "kpx_1_data", MDB_CREATE, &dbi);
        if (rc == 0 && useCursor)
            rc = mdb_cursor_open(txn, dbi, &cursor);
        for (size_t i = 0; rc == 0 && i < sorted.size(); ++i) {
            MDB_val k{size_t(sorted[i].first.size()),
                      const_cast<char*>(sorted[i].first.constData())};
            MDB_val v{size_t(sorted[i].second.size()),
                      const_cast<char*>(sorted[i].second.constData())};
            rc = useCursor ? mdb_cursor_put(cursor, &k, &v, 0) : mdb_put(txn, dbi, &k, &v, 0);
        }
        if (cursor)
            mdb_cursor_close(cursor);
        if (rc == 0)
            rc = mdb_txn_commit(txn);
        else
            mdb_txn_abort(txn);
        allOk = allOk && rc == 0;
    }
    mdb_env_close(env);
    if (!allOk)
        state.SkipWithError("a write failed");
}

void BM_RawLmdbWrite(benchmark::State& state)
{
    rawLmdbWrite(state, false);
}

void BM_RawLmdbCursorWrite(benchmark::State& state)
{
    rawLmdbWrite(state, true);
}

BENCHMARK(BM_StoreWrite)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_RawLmdbWrite)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_RawLmdbCursorWrite)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// Collects the real time per iteration of each run to print the ratio afterwards.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            if (run.iterations > 0 && !run.error_occurred)
                m_times[run.run_name.function_name] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void printRatio() const
    {
        const auto store = m_times.find("BM_StoreWrite");
        for (const char* raw : {"BM_RawLmdbWrite", "BM_RawLmdbCursorWrite"}) {
            const auto other = m_times.find(raw);
            if (store == m_times.end() || other == m_times.end() || other->second <= 0) {
                std::printf("ratio to %s: not available (a benchmark did not run)\n", raw);
                continue;
            }
            std::printf("store write / %s, %d entries: %.3fx (goal <= 1.3x)\n", raw, kEntries,
                        store->second / other->second);
        }
    }

private:
    std::map<std::string, double> m_times;
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatio();
    benchmark::Shutdown();
    return 0;
}
