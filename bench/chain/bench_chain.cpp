// A full sync of a 10,000-module configuration through the whole request chain (probe,
// ids, ids cache, full download, full resolve, overwrite of the three stores) against
// the local kpellix-server, next to the same work done twice more in the same run:
// - direct: one libcurl download of the full document, decodeConfigData,
//   resolveFullConfig and one several-stores write of the resolved entries through the
//   host store (the library's own pieces without the workflow around them);
// - raw: the libraries alone: libcurl, Crypto++ decryption, Brotli streaming decoding,
//   QJsonDocument::fromJson, a walk over the document forming every stored entry (key
//   bytes and tagged value bytes of the data and key-index stores), a sort per store and
//   one durable LMDB write transaction in an environment of its own.
// Prints the time per task (from the events' time_spent) and the ratios whole workflow /
// direct, whole workflow / raw and direct / raw after the table.
#include "chainsource.h"
#include "kchainfixture.h"
#include "rawdecrypt.h"

#include "protocol/kpayloadcodec.h"
#include "protocol/kplatform.h"
#include "protocol/kresponses.h"
#include "resolve/kfullconfigresolver.h"
#include "resolve/kresolveresults.h"
#include "workflow/krequestcontext.h"

#include <applib/kcoreapplication.h>
#include <khost/hostruntime.h>
#include <runlib/kcc.h>

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QTemporaryDir>

#include <QFile>
#include <QJsonArray>

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <lmdb.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <string>
#include <vector>

using namespace chaintest;

namespace {

const int kModules = 10000;

ChainFixture* g_fixture = nullptr;
QString g_fullUrl;

// Task durations of the current workflow, from the events as they are posted.
QMutex g_eventsMutex;
std::map<std::string, double> g_taskMs;

double g_workflowMs = 0;
int g_workflowRuns = 0;
double g_directMs = 0;
int g_directRuns = 0;
double g_rawMs = 0;
int g_rawRuns = 0;

bool clearStores()
{
    runlib::kcc::IStoreService* service = runlib::kcc::service();
    if (!service)
        return false;
    QList<runlib::kcc::StoreWrite> writes;
    for (const QString& store : {dataStore(), idsStore(), keyStore()}) {
        runlib::kcc::StoreWrite write;
        write.store = store;
        writes << write;
    }
    runlib::kcc::MultiWriteOptions options;
    options.overwrite = 1;
    const bool ok = service->write(writes, options);
    khost::HostRuntime::current()->waitForStoreWrites();
    return ok;
}

void BM_WholeWorkflow(benchmark::State& state)
{
    std::map<std::string, double> totals;
    // Google Benchmark calls this function more than once (iteration estimate, then the
    // measured run): the ratio is taken from the last call, as the table is.
    g_workflowMs = 0;
    g_workflowRuns = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (!clearStores()) {
            state.SkipWithError("store not cleared");
            break;
        }
        {
            QMutexLocker lock(&g_eventsMutex);
            g_taskMs.clear();
        }
        state.ResumeTiming();
        QElapsedTimer timer;
        timer.start();
        const RunResult run = g_fixture->run(KRequestWorkflow::StartupRequest);
        const double ms = timer.nsecsElapsed() / 1e6;
        state.PauseTiming();
        if (!run.finished || !run.errors.isEmpty() ||
            run.trail != QLatin1String("UpdateExplore#IdsUpdate#LocalDataUpdate#FullConfigUpdate#"
                                       "FullConfigResolve#LocalDataUpdate#")) {
            state.SkipWithError(qPrintable(QStringLiteral("workflow failed: ") + run.trail));
            break;
        }
        g_fullUrl = run.context->probeResponse.fullUrl;
        totals["run_ms"] += run.runMs;
        totals["setup_teardown_ms"] += ms - run.runMs;
        g_workflowMs += ms;
        ++g_workflowRuns;
        QMutexLocker lock(&g_eventsMutex);
        for (const auto& entry : g_taskMs)
            totals[entry.first] += entry.second;
        state.ResumeTiming();
    }
    for (const auto& entry : totals)
        state.counters[entry.first] =
            benchmark::Counter(entry.second, benchmark::Counter::kAvgIterations);
}

void BM_DirectSameWork(benchmark::State& state)
{
    double download = 0;
    double decode = 0;
    double resolve = 0;
    double write = 0;
    runlib::kcc::IStoreService* service = runlib::kcc::service();
    g_directMs = 0;
    g_directRuns = 0;
    for (auto _ : state) {
        state.PauseTiming();
        clearStores();
        state.ResumeTiming();
        QElapsedTimer timer;
        timer.start();

        QByteArray body;
        const bool fetched = chainbench::download(g_fullUrl, body);
        const qint64 t1 = timer.nsecsElapsed();

        KPellixConfigResponse response;
        decodeConfigData(body, response);
        const qint64 t2 = timer.nsecsElapsed();

        ResolveError error;
        const FullResolveResult result = resolveFullConfig(response.data, kProject, error);
        const qint64 t3 = timer.nsecsElapsed();

        runlib::kcc::StoreWrite data;
        data.store = dataStore();
        data.ops.reserve(result.data.entryCount() + result.i18n.texts.size() +
                         result.i18n.index.size());
        result.data.forEach([&data](const QString& key, const QVariant& value) {
            data.ops << runlib::kcc::WriteOp{key, value, runlib::kcc::WriteOp::Put};
        });
        for (const QVariantHash* map : {&result.i18n.texts, &result.i18n.index})
            for (auto it = map->begin(); it != map->end(); ++it)
                data.ops << runlib::kcc::WriteOp{it.key(), it.value(), runlib::kcc::WriteOp::Put};
        runlib::kcc::StoreWrite keys;
        keys.store = keyStore();
        keys.ops.reserve(result.keyIndex.size());
        result.keyIndex.forEach([&keys](const QString& key, const QString& id) {
            keys.ops << runlib::kcc::WriteOp{key, id, runlib::kcc::WriteOp::Put};
        });
        std::promise<bool> done;
        runlib::kcc::MultiWriteOptions options;
        options.overwrite = 1;
        options.callback = [&done](bool ok, const QVariantMap&) { done.set_value(ok); };
        const bool queued = service && service->write({data, keys}, options);
        const bool written = queued && done.get_future().get();
        const qint64 t4 = timer.nsecsElapsed();

        if (!fetched || response.kind != 0 || static_cast<int>(error.code) != 0 || !written) {
            state.SkipWithError("direct work failed");
            break;
        }
        download += t1 / 1e6;
        decode += (t2 - t1) / 1e6;
        resolve += (t3 - t2) / 1e6;
        write += (t4 - t3) / 1e6;
        g_directMs += t4 / 1e6;
        ++g_directRuns;
    }
    state.counters["download_ms"] =
        benchmark::Counter(download, benchmark::Counter::kAvgIterations);
    state.counters["decode_ms"] = benchmark::Counter(decode, benchmark::Counter::kAvgIterations);
    state.counters["resolve_ms"] = benchmark::Counter(resolve, benchmark::Counter::kAvgIterations);
    state.counters["write_ms"] = benchmark::Counter(write, benchmark::Counter::kAvgIterations);
}

// ---- the raw side ------------------------------------------------------------------

// The entries of one store as the store keeps them (UTF-8 key, tagged value bytes), all
// in one buffer: an entry is two slices of it.
struct RawStore
{
    struct Entry
    {
        size_t key, keySize, value, valueSize;
    };
    const char* name;
    std::string buffer;
    std::vector<Entry> entries;

    void appendUtf8(const QString& text)
    {
        const QByteArray utf8 = text.toUtf8();
        buffer.append(utf8.constData(), size_t(utf8.size()));
    }
    void put(const QString& key, const QString& text)
    {
        Entry e;
        e.key = buffer.size();
        appendUtf8(key);
        e.keySize = buffer.size() - e.key;
        e.value = buffer.size();
        buffer.push_back('s');
        appendUtf8(text);
        e.valueSize = buffer.size() - e.value;
        entries.push_back(e);
    }
    void putList(const QString& key, const QStringList& items)
    {
        Entry e;
        e.key = buffer.size();
        appendUtf8(key);
        e.keySize = buffer.size() - e.key;
        e.value = buffer.size();
        buffer.push_back('l');
        for (const QString& item : items) {
            const QByteArray utf8 = item.toUtf8();
            buffer += std::to_string(utf8.size());
            buffer += ':';
            buffer.append(utf8.constData(), size_t(utf8.size()));
        }
        e.valueSize = buffer.size() - e.value;
        entries.push_back(e);
    }
    MDB_val slice(size_t at, size_t size) { return MDB_val{size, &buffer[at]}; }
    // LMDB's default order: bytes unsigned, then the shorter key first.
    bool less(const Entry& a, const Entry& b) const
    {
        const int c = std::memcmp(buffer.data() + a.key, buffer.data() + b.key,
                                  std::min(a.keySize, b.keySize));
        return c != 0 ? c < 0 : a.keySize < b.keySize;
    }
};

// Forms every entry a full document leaves in the data and key-index stores: the item
// fields, the key index, the translations with their index and the counters. No
// verification and no diagnostics: that is the library's part, not the raw work.
void rawWalk(const QJsonObject& document, RawStore& data, RawStore& keys)
{
    const QJsonObject verification = document.value(QLatin1String("verification")).toObject();
    for (const char* section : {"module_groups", "modules"}) {
        const QJsonObject items = document.value(QLatin1String(section)).toObject();
        data.entries.reserve(data.entries.size() + size_t(items.size()) * 3);
        data.buffer.reserve(data.buffer.size() + size_t(items.size()) * 128);
        keys.entries.reserve(keys.entries.size() + size_t(items.size()));
        keys.buffer.reserve(keys.buffer.size() + size_t(items.size()) * 32);
        for (auto it = items.constBegin(); it != items.constEnd(); ++it) {
            const QJsonObject item = it.value().toObject();
            const QString id = it.key();
            for (const char* field : {"attrs", "value", "md5"}) {
                const auto found = item.constFind(QLatin1String(field));
                if (found != item.constEnd())
                    data.put(id + QLatin1Char('/') + QLatin1String(field),
                             found.value().toString());
            }
            const auto key = item.constFind(QLatin1String("key"));
            if (key != item.constEnd())
                keys.put(key.value().toString(), id);
        }
    }
    for (const QJsonValue& entry : document.value(QLatin1String("i18n")).toArray()) {
        const QJsonObject object = entry.toObject();
        const QString placeholder = object.value(QLatin1String("placeholder")).toString();
        const QJsonObject translation = object.value(QLatin1String("translation")).toObject();
        if (placeholder.isEmpty() || translation.isEmpty())
            continue;
        data.putList(QLatin1String("i18n/") + placeholder, translation.keys());
        for (auto it = translation.constBegin(); it != translation.constEnd(); ++it)
            data.put(it.key() + QLatin1Char('/') + placeholder, it.value().toString());
    }
    const auto counter = [&verification](const char* name) {
        return QString::number(verification.value(QLatin1String(name)).toInt());
    };
    data.put(QStringLiteral("config/mcount"), counter("m_count"));
    data.put(QStringLiteral("config/mgcount"), counter("mg_count"));
    data.put(QStringLiteral("config/len"), counter("total_bytes"));
    data.put(QStringLiteral("i18n/count"), counter("i18n_count"));
    data.put(QStringLiteral("i18n/len"), counter("i18n_total_bytes"));
}

// One durable transaction: each store emptied, then its sorted entries appended.
int rawLmdbWrite(MDB_env* env, std::vector<RawStore*> stores)
{
    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(env, nullptr, 0, &txn);
    for (RawStore* store : stores) {
        MDB_dbi dbi = 0;
        if (rc == 0)
            rc = mdb_dbi_open(txn, store->name, MDB_CREATE, &dbi);
        if (rc == 0)
            rc = mdb_drop(txn, dbi, 0);
        // Keys of one full document are unique: a sort, no merging of equal keys.
        std::sort(store->entries.begin(), store->entries.end(),
                  [store](const RawStore::Entry& a, const RawStore::Entry& b) {
                      return store->less(a, b);
                  });
        MDB_cursor* cursor = nullptr;
        if (rc == 0)
            rc = mdb_cursor_open(txn, dbi, &cursor);
        for (size_t i = 0; rc == 0 && i < store->entries.size(); ++i) {
            const RawStore::Entry& entry = store->entries[i];
            MDB_val k = store->slice(entry.key, entry.keySize);
            MDB_val v = store->slice(entry.value, entry.valueSize);
            rc = mdb_cursor_put(cursor, &k, &v, MDB_APPEND);
        }
        if (cursor)
            mdb_cursor_close(cursor);
    }
    if (rc == 0)
        return mdb_txn_commit(txn);
    if (txn)
        mdb_txn_abort(txn);
    return rc;
}

void BM_RawSameWork(benchmark::State& state)
{
    QTemporaryDir dir;
    MDB_env* env = nullptr;
    mdb_env_create(&env);
    mdb_env_set_maxdbs(env, 16);
    mdb_env_set_mapsize(env, size_t(1) << 30);
    if (mdb_env_open(env, QFile::encodeName(dir.path()).constData(), 0, 0600) != 0) {
        state.SkipWithError("cannot open the environment");
        mdb_env_close(env);
        return;
    }
    double download = 0;
    double decode = 0;
    double walk = 0;
    double write = 0;
    g_rawMs = 0;
    g_rawRuns = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();

        QByteArray body;
        const bool fetched = chainbench::download(g_fullUrl, body);
        const qint64 t1 = timer.nsecsElapsed();

        QJsonObject document;
        bool decoded = false;
        {
            std::string json;
            {
                const std::string compressed = benchraw::rawDecrypt(body);
                decoded = benchraw::rawBrotli(compressed.data(), compressed.size(), json);
            }
            document = QJsonDocument::fromJson(
                           QByteArray::fromRawData(json.data(), static_cast<int>(json.size())))
                           .object();
        }
        const qint64 t2 = timer.nsecsElapsed();

        RawStore data{"kpx_raw_data", {}};
        RawStore keys{"kpx_raw_keys", {}};
        rawWalk(document, data, keys);
        const qint64 t3 = timer.nsecsElapsed();

        const int rc = rawLmdbWrite(env, {&data, &keys});
        const qint64 t4 = timer.nsecsElapsed();

        if (!fetched || !decoded || document.isEmpty() || rc != 0) {
            state.SkipWithError("raw work failed");
            break;
        }
        download += t1 / 1e6;
        decode += (t2 - t1) / 1e6;
        walk += (t3 - t2) / 1e6;
        write += (t4 - t3) / 1e6;
        g_rawMs += t4 / 1e6;
        ++g_rawRuns;
    }
    mdb_env_close(env);
    state.counters["download_ms"] =
        benchmark::Counter(download, benchmark::Counter::kAvgIterations);
    state.counters["decode_ms"] = benchmark::Counter(decode, benchmark::Counter::kAvgIterations);
    state.counters["walk_ms"] = benchmark::Counter(walk, benchmark::Counter::kAvgIterations);
    state.counters["write_ms"] = benchmark::Counter(write, benchmark::Counter::kAvgIterations);
}

// The direct run needs the full URL the workflow's probe got, so it runs second.
BENCHMARK(BM_WholeWorkflow)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_DirectSameWork)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RawSameWork)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv)
{
    QTemporaryDir home;
    applib::KCoreApplication app(argc, argv, home.path());
    curl_global_init(CURL_GLOBAL_DEFAULT);
    ChainFixture fixture;
    if (!fixture.start(QList<QByteArray>{chainbench::generateSource(kModules)}, 60000)) {
        std::fprintf(stderr, "server did not start\n");
        return 1;
    }
    // Every iteration is a start-up with no local data: no rate limit in the way.
    fixture.adminPost(QStringLiteral("/admin/ratelimit"), R"({"capacity":1e9,"per_sec":1e9})");
    g_fixture = &fixture;
    khost::HostRuntime::current()->setEventObserver(
        [](const QString& name, const QMap<QString, QString>& fields) {
            QString label = name.mid(QStringLiteral("kpellix_").size());
            if (name == QLatin1String("kpellix_localupdate"))
                label += QLatin1Char('_') + fields.value(QStringLiteral("update_method"));
            QMutexLocker lock(&g_eventsMutex);
            g_taskMs[(label + QStringLiteral("_ms")).toStdString()] +=
                fields.value(QStringLiteral("time_spent")).toDouble();
        });

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    khost::HostRuntime::current()->setEventObserver({});
    if (g_workflowRuns > 0 && g_directRuns > 0) {
        const double whole = g_workflowMs / g_workflowRuns;
        const double direct = g_directMs / g_directRuns;
        std::printf(
            "full sync of %d modules: workflow %.1f ms, direct %.1f ms, ratio %.2f "
            "(target <= 1.5)\n",
            kModules, whole, direct, whole / direct);
        if (g_rawRuns > 0) {
            const double raw = g_rawMs / g_rawRuns;
            std::printf(
                "full sync of %d modules: raw %.1f ms, workflow / raw %.2f, "
                "direct / raw %.2f\n",
                kModules, raw, whole / raw, direct / raw);
        } else {
            std::printf("raw side did not run\n");
        }
    }
    fixture.stop();
    curl_global_cleanup();
    return 0;
}
