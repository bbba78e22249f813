// A full sync of a 10,000-module configuration through the whole request chain (probe,
// ids, ids cache, full download, full resolve, overwrite of the three stores) against
// the local kpellix-server, next to the same work done directly in the same run: one
// libcurl download of the full document, decodeConfigData, resolveFullConfig and one
// several-stores write of the resolved entries. Prints the time per task (from the
// events' time_spent) and the ratio whole workflow / direct work after the table.
#include "kchainfixture.h"

#include "protocol/kpayloadcodec.h"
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

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>
#include <future>
#include <map>
#include <string>

using namespace chaintest;

namespace {

const int kModules = 10000;
const int kGroups = 100;
const int kPlaceholders = 20;

ChainFixture* g_fixture = nullptr;
QString g_fullUrl;

// Task durations of the current workflow, from the events as they are posted.
QMutex g_eventsMutex;
std::map<std::string, double> g_taskMs;

double g_workflowMs = 0;
int g_workflowRuns = 0;
double g_directMs = 0;
int g_directRuns = 0;

QByteArray generateSource()
{
    QJsonObject modules;
    for (int i = 0; i < kModules; ++i) {
        const QString id = QString::number(100000 + i);
        modules.insert(
            id,
            QJsonObject{{"attrs", QJsonObject{{"type", "flag"},
                                              {"owner", QStringLiteral("team-%1").arg(i % 97)}}},
                        {"value", QStringLiteral("value of module %1: enabled=true; ratio=0.%2")
                                      .arg(i)
                                      .arg(i % 1000)},
                        {"key", QStringLiteral("module.%1").arg(i)}});
    }
    QJsonObject groups;
    for (int g = 0; g < kGroups; ++g) {
        groups.insert(
            QString::number(900000 + g),
            QJsonObject{{"attrs", "group"},
                        {"value", QStringLiteral("[%1,%2]").arg(100000 + g).arg(100001 + g)},
                        {"key", QStringLiteral("group.%1").arg(g)}});
    }
    QJsonObject i18n;
    for (int p = 0; p < kPlaceholders; ++p) {
        i18n.insert(QStringLiteral("text%1").arg(p),
                    QJsonObject{{"en", QStringLiteral("Text %1").arg(p)},
                                {"de", QStringLiteral("Text %1 (de)").arg(p)},
                                {"fr", QStringLiteral("Texte %1").arg(p)}});
    }
    return QJsonDocument(
               QJsonObject{{"modules", modules}, {"module_groups", groups}, {"i18n", i18n}})
        .toJson(QJsonDocument::Compact);
}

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
    khost::HostRuntime::waitForStoreWrites();
    return ok;
}

size_t collect(char* data, size_t size, size_t count, void* target)
{
    static_cast<QByteArray*>(target)->append(data, static_cast<int>(size * count));
    return size * count;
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
        CURL* curl = curl_easy_init();
        curl_easy_setopt(curl, CURLOPT_URL, g_fullUrl.toUtf8().constData());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        const CURLcode code = curl_easy_perform(curl);
        curl_easy_cleanup(curl);
        const qint64 t1 = timer.nsecsElapsed();

        KPellixConfigResponse response;
        decodeConfigData(body, response);
        const qint64 t2 = timer.nsecsElapsed();

        ResolveError error;
        const FullResolveResult result = resolveFullConfig(response.data, kProject, error);
        const qint64 t3 = timer.nsecsElapsed();

        runlib::kcc::StoreWrite data;
        data.store = dataStore();
        data.ops.reserve(result.data.entryCount() + result.i18n.texts.size() + result.i18n.index.size());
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

        if (code != CURLE_OK || response.kind != 0 || static_cast<int>(error.code) != 0 ||
            !written) {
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

// The direct run needs the full URL the workflow's probe got, so it runs second.
BENCHMARK(BM_WholeWorkflow)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_DirectSameWork)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv)
{
    QTemporaryDir home;
    applib::KCoreApplication app(argc, argv, home.path());
    curl_global_init(CURL_GLOBAL_DEFAULT);
    ChainFixture fixture;
    if (!fixture.start(QList<QByteArray>{generateSource()}, 60000)) {
        std::fprintf(stderr, "server did not start\n");
        return 1;
    }
    // Every iteration is a start-up with no local data: no rate limit in the way.
    fixture.adminPost(QStringLiteral("/admin/ratelimit"), R"({"capacity":1e9,"per_sec":1e9})");
    g_fixture = &fixture;
    khost::HostRuntime::setEventObserver(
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
    khost::HostRuntime::setEventObserver({});
    if (g_workflowRuns > 0 && g_directRuns > 0) {
        const double whole = g_workflowMs / g_workflowRuns;
        const double direct = g_directMs / g_directRuns;
        std::printf(
            "full sync of %d modules: workflow %.1f ms, direct %.1f ms, ratio %.2f "
            "(target <= 1.5)\n",
            kModules, whole, direct, whole / direct);
    }
    fixture.stop();
    curl_global_cleanup();
    return 0;
}
