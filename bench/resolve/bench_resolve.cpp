// Full resolve and diff merge against the raw Qt work they are built on, in one run:
//   - full resolve of a 100,000-module document, as a sync runs it (the index of the
//     downloaded text, then the resolve of that index), vs QJsonDocument::fromJson of it
//     and vs a plain walk that sums the UTF-8 lengths of the same members;
//   - a diff of 1,000 modified items merged against stores of 100,000 and 1,000,000 items
//     vs computing those 1,000 digests with QJsonDocument + QCryptographicHash.
// The ratios are printed after the table, then ten interleaved rounds of the two diff
// merges and the share of their difference that the store reads make.
// KPELLIX_BENCH_BIG_STORE=0 skips the 1M store, KPELLIX_BENCH_FLATNESS=0 the rounds,
// KPELLIX_BENCH_STORE_WRITES=n writes each store in n requests instead of one.
#include "json/kjsonindex.h"
#include "localdata/klocaldatareader.h"
#include "localdata/kstorenames.h"
#include "resolve/kdiffconfigmerger.h"
#include "resolve/kfullconfigresolver.h"
#include "resolve/kitemdigest.h"

#include <applib/kcoreapplication.h>
#include <khost/hostruntime.h>
#include <runlib/kcc.h>

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <utility>

#include <sys/resource.h>

namespace {

const int kModules = 100000;
const int kModified = 1000;
const qint64 kProject100k = 910001;
const qint64 kProject1M = 910002;

QString attrsOf(int i)
{
    return QStringLiteral("{\"type\":\"flag\",\"owner\":\"team-%1\"}").arg(i % 97);
}
QString valueOf(int i)
{
    return QStringLiteral("value of module %1: enabled=true; ratio=0.%2").arg(i).arg(i % 1000);
}
QString changedValueOf(int i)
{
    return QStringLiteral("VALUE of module %1: enabled=true; ratio=0.%2").arg(i).arg(i % 1000);
}

QByteArray jsonString(const QString& text)
{
    return QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact).mid(1).chopped(1);
}

struct FullDocument
{
    QByteArray text;
    QJsonObject object;
    int totalBytes = 0;
};

const FullDocument& fullDocument()
{
    static const FullDocument doc = [] {
        FullDocument d;
        QByteArray modules;
        modules.reserve(kModules * 160);
        qint64 bytes = 0;
        for (int i = 0; i < kModules; ++i) {
            const QString id = QString::number(1000000 + i);
            const QString attrs = attrsOf(i);
            const QString value = valueOf(i);
            const QString key = QStringLiteral("module.key.%1").arg(i);
            bytes += attrs.toUtf8().size() + value.toUtf8().size() + key.toUtf8().size();
            if (i) {
                modules += ',';
            }
            modules += '"' + id.toLatin1() + "\":{\"attrs\":" + jsonString(attrs) +
                       ",\"key\":" + jsonString(key) + ",\"md5\":\"" +
                       itemDigest(id, attrs, value).toLatin1() +
                       "\",\"value\":" + jsonString(value) + '}';
        }
        d.totalBytes = int(bytes);
        d.text = "{\"verification\":{\"m_count\":" + QByteArray::number(kModules) +
                 ",\"mg_count\":0,\"total_bytes\":" + QByteArray::number(bytes) +
                 "},\"modules\":{" + modules + "}}";
        d.object = QJsonDocument::fromJson(d.text).object();
        return d;
    }();
    return doc;
}

// Ids of the stored items of a store of `count` items, and of the 1,000 modified ones.
QString storedId(int i)
{
    return QString::number(1000000 + i);
}

// A store is written the way a full sync writes one: in one request that replaces the
// store's contents, which the host appends to the B-tree in key order, filling its pages.
// Written in several requests (KPELLIX_BENCH_STORE_WRITES=n), the later ones are plain
// puts that split pages in half: the layout of a store that has taken many writes. Both
// stores always take the same number of requests, so that they differ only in size; a
// fixed request size would leave the larger store with a larger share of half-full pages.
// One request of the 1M store holds about 1.2 GB at its peak.
void buildStore(qint64 project, int count)
{
    runlib::kcc::IStoreService* service = runlib::kcc::service();
    const QString store = dataStoreName(project);
    if (!service || store.isEmpty()) {
        std::fprintf(stderr, "no store for project %lld\n", static_cast<long long>(project));
        std::exit(1);
    }
    QElapsedTimer timer;
    timer.start();
    const int writes = qBound(1, qEnvironmentVariableIntValue("KPELLIX_BENCH_STORE_WRITES"), 100);
    const int chunk = (count + writes - 1) / writes;
    for (int start = 0; start < count; start += chunk) {
        runlib::kcc::StoreWrite write;
        write.store = store;
        const int end = qMin(count, start + chunk);
        write.ops.reserve(3 * (end - start) + 3);
        for (int i = start; i < end; ++i) {
            const QString id = storedId(i);
            const QString attrs = attrsOf(i);
            const QString value = valueOf(i);
            write.ops.append({id + QLatin1String("/attrs"), attrs, runlib::kcc::WriteOp::Put});
            write.ops.append({id + QLatin1String("/value"), value, runlib::kcc::WriteOp::Put});
            write.ops.append({id + QLatin1String("/md5"), itemDigest(id, attrs, value),
                              runlib::kcc::WriteOp::Put});
        }
        if (start == 0) {
            write.ops.append(
                {QStringLiteral("config/len"), QStringLiteral("1000"), runlib::kcc::WriteOp::Put});
            write.ops.append({QStringLiteral("config/mcount"), QString::number(count),
                              runlib::kcc::WriteOp::Put});
            write.ops.append(
                {QStringLiteral("config/mgcount"), QStringLiteral("0"), runlib::kcc::WriteOp::Put});
        }
        runlib::kcc::MultiWriteOptions options;
        options.overwrite = start == 0 ? 1 : 0;
        if (!service->write({write}, options)) {
            std::fprintf(stderr, "store write refused\n");
            std::exit(1);
        }
    }
    khost::HostRuntime::current()->waitForStoreWrites();
    std::fprintf(stderr, "store of %d items built in %d write(s) in %.1f s\n", count, writes,
                 timer.elapsed() / 1000.0);
}

// 1,000 modified items spread over the first `count` ids, each with a new value.
struct DiffDocument
{
    QJsonObject object;
    QStringList ids;
    QStringList attrs;
    QStringList values;
};

DiffDocument diffDocument(int count)
{
    DiffDocument d;
    QJsonObject modified;
    for (int n = 0; n < kModified; ++n) {
        const int i = int(qint64(n) * count / kModified);
        const QString id = storedId(i);
        const QString attrs = attrsOf(i);
        const QString value = changedValueOf(i);
        modified.insert(
            id,
            QJsonObject{{"attrs", attrs}, {"value", value}, {"md5", itemDigest(id, attrs, value)}});
        d.ids << id;
        d.attrs << attrs;
        d.values << value;
    }
    const QJsonObject verification{
        {"m_count", count}, {"mg_count", 0}, {"total_bytes", 1000}, {"change_bytes", 0}};
    d.object = QJsonObject{{"verification", verification},
                           {"modules", QJsonObject{{"modified", modified}}}};
    return d;
}

void BM_ParseJson100k(benchmark::State& state)
{
    const QByteArray& text = fullDocument().text;
    for (auto _ : state) {
        QJsonDocument doc = QJsonDocument::fromJson(text);
        benchmark::DoNotOptimize(doc);
    }
}

void BM_PlainWalk100k(benchmark::State& state)
{
    const QJsonObject modules = fullDocument().object.value(QLatin1String("modules")).toObject();
    for (auto _ : state) {
        qint64 bytes = 0;
        for (auto it = modules.constBegin(); it != modules.constEnd(); ++it) {
            const QJsonObject item = it.value().toObject();
            bytes += item.value(QLatin1String("attrs")).toString().toUtf8().size();
            bytes += item.value(QLatin1String("value")).toString().toUtf8().size();
            bytes += item.value(QLatin1String("key")).toString().toUtf8().size();
            benchmark::DoNotOptimize(it.key());
        }
        if (bytes != fullDocument().totalBytes) {
            state.SkipWithError("walk measured a different size");
        }
        benchmark::DoNotOptimize(bytes);
    }
}

// The index of the decoded text, which the download step hands to the resolving step.
const KJsonIndex& fullIndex()
{
    static const KJsonIndex index(fullDocument().text);
    return index;
}

void BM_Index100k(benchmark::State& state)
{
    const QByteArray& text = fullDocument().text;
    for (auto _ : state) {
        KJsonIndex index(text);
        benchmark::DoNotOptimize(index);
    }
}

// The resolve a sync runs: of the index, never of a parsed QJsonObject.
void BM_FullResolve100k(benchmark::State& state)
{
    const KJsonIndex& doc = fullIndex();
    for (auto _ : state) {
        ResolveError error;
        FullResolveResult result = resolveFullConfig(doc, 1, error);
        if (error.code != ResolveErrorCode::NoError) {
            state.SkipWithError(qPrintable(error.message));
        }
        benchmark::DoNotOptimize(result);
    }
}

// Index and resolve together: what a sync spends from the decoded text to the entries,
// to be set against parsing the text and walking it.
void BM_IndexAndFullResolve100k(benchmark::State& state)
{
    const QByteArray& text = fullDocument().text;
    for (auto _ : state) {
        ResolveError error;
        FullResolveResult result = resolveFullConfig(KJsonIndex(text), 1, error);
        if (error.code != ResolveErrorCode::NoError) {
            state.SkipWithError(qPrintable(error.message));
        }
        benchmark::DoNotOptimize(result);
    }
}

// The same resolve with the result's destruction kept out of the timing: the result is
// normally moved into the request context and freed much later, by another step.
void BM_FullResolveBuildOnly100k(benchmark::State& state)
{
    const KJsonIndex& doc = fullIndex();
    for (auto _ : state) {
        ResolveError error;
        auto* result = new FullResolveResult(resolveFullConfig(doc, 1, error));
        state.PauseTiming();
        delete result;
        state.ResumeTiming();
    }
}

// Only the destruction of a full resolve's result, which the two figures above differ by.
void BM_FullResolveFreeOnly100k(benchmark::State& state)
{
    const KJsonIndex& doc = fullIndex();
    for (auto _ : state) {
        state.PauseTiming();
        ResolveError error;
        auto* result = new FullResolveResult(resolveFullConfig(doc, 1, error));
        state.ResumeTiming();
        delete result;
    }
}

void BM_RawDigests1000(benchmark::State& state)
{
    const DiffDocument diff = diffDocument(kModules);
    for (auto _ : state) {
        for (int n = 0; n < diff.ids.size(); ++n) {
            QJsonObject inner{{"attrs", diff.attrs.at(n)}, {"value", diff.values.at(n)}};
            QJsonObject outer{{diff.ids.at(n), inner}};
            const QByteArray md5 = QCryptographicHash::hash(
                QJsonDocument(outer).toJson(QJsonDocument::Compact), QCryptographicHash::Md5);
            QString digest = QString::fromLatin1(md5.toHex().mid(8, 16));
            benchmark::DoNotOptimize(digest);
        }
    }
}

void BM_DiffMerge(benchmark::State& state)
{
    const int count = int(state.range(0));
    const qint64 project = count == kModules ? kProject100k : kProject1M;
    const DiffDocument diff = diffDocument(count);
    for (auto _ : state) {
        ResolveError error;
        DiffResolveResult result = mergeDiffConfig(diff.object, project, error);
        if (error.code != ResolveErrorCode::NoError || result.moduleIds.size() != kModified) {
            state.SkipWithError(qPrintable(error.message));
        }
        benchmark::DoNotOptimize(result);
    }
}

// One merge of `diff` against the store of `project`, in µs.
double timeMerge(const DiffDocument& diff, qint64 project, bool& ok)
{
    QElapsedTimer timer;
    timer.start();
    ResolveError error;
    DiffResolveResult result = mergeDiffConfig(diff.object, project, error);
    ok = ok && error.code == ResolveErrorCode::NoError && result.moduleIds.size() == kModified;
    benchmark::DoNotOptimize(result);
    return timer.nsecsElapsed() / 1e3;
}

// The merge's store reads alone: the presence check of the 1,000 modified ids, in µs.
double timePresence(const DiffDocument& diff, qint64 project, bool& ok)
{
    const KLocalDataReader reader(project);
    QElapsedTimer timer;
    timer.start();
    ok = reader.allPresent(diff.ids) && ok;
    return timer.nsecsElapsed() / 1e3;
}

// Page faults of this process so far (minor, major).
std::pair<long, long> pageFaults()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return {usage.ru_minflt, usage.ru_majflt};
}

// Flatness of the diff merge in the store size: ten rounds of 100 merges against each
// store, the two stores taking turns merge by merge (the first of each pair alternating),
// so that the load of a shared machine falls on both sides of a round alike. Prints each
// round's ratio of the mean times and how many rounds stay within 1.2x. Then, to show
// where a difference comes from: the page faults taken during the rounds (none means the
// stores' pages stayed mapped and the figures are not page-cache effects) and the
// merge's store reads alone, timed in turn with whole merges.
void diffMergeFlatness()
{
    const int rounds = 10;
    const int iterations = 100;
    const DiffDocument small = diffDocument(kModules);
    const DiffDocument big = diffDocument(10 * kModules);
    bool ok = true;
    for (int i = 0; i < 10; ++i) {  // warm both stores' pages
        timeMerge(small, kProject100k, ok);
        timeMerge(big, kProject1M, ok);
    }
    const std::pair<long, long> faultsBefore = pageFaults();
    int within = 0;
    std::printf("\nDiff merge 1M / 100k store, %d interleaved rounds of %d merges each:\n", rounds,
                iterations);
    for (int round = 0; round < rounds; ++round) {
        double smallUs = 0;
        double bigUs = 0;
        for (int i = 0; i < iterations; ++i) {
            if (i % 2 == 0) {
                smallUs += timeMerge(small, kProject100k, ok);
                bigUs += timeMerge(big, kProject1M, ok);
            } else {
                bigUs += timeMerge(big, kProject1M, ok);
                smallUs += timeMerge(small, kProject100k, ok);
            }
        }
        const double ratio = bigUs / smallUs;
        within += ratio <= 1.2 ? 1 : 0;
        std::printf("  round %2d: 100k %7.0f us, 1M %7.0f us, ratio %.3f\n", round + 1,
                    smallUs / iterations, bigUs / iterations, ratio);
    }
    if (!ok) {
        std::printf("  a merge failed: the figures above are not valid\n");
    }
    std::printf("  rounds within 1.2x: %d of %d (goal: at least 9)\n", within, rounds);
    const std::pair<long, long> faultsAfter = pageFaults();
    std::printf("  page faults during the rounds: %ld minor, %ld major\n",
                faultsAfter.first - faultsBefore.first, faultsAfter.second - faultsBefore.second);

    // Merges and their store reads alone, side by side in one loop, so that both
    // differences are taken under the same load.
    double mergeUs[2] = {0, 0};
    double readUs[2] = {0, 0};
    bool readOk = true;
    const int pairs = rounds * iterations / 2;
    for (int i = 0; i < pairs; ++i) {
        const int first = i % 2;  // 0: the 100k store first
        for (int side = first; side != first + 2; ++side) {
            const bool isBig = side % 2 == 1;
            mergeUs[isBig] += timeMerge(isBig ? big : small, isBig ? kProject1M : kProject100k, ok);
        }
        for (int side = first; side != first + 2; ++side) {
            const bool isBig = side % 2 == 1;
            readUs[isBig] +=
                timePresence(isBig ? big : small, isBig ? kProject1M : kProject100k, readOk);
        }
    }
    std::printf(
        "  merges and their store reads alone (presence of the 1,000 ids), %d pairs each:\n"
        "    merge: 100k %.0f us, 1M %.0f us, difference %.0f us\n"
        "    reads: 100k %.0f us, 1M %.0f us, difference %.0f us%s\n",
        pairs, mergeUs[0] / pairs, mergeUs[1] / pairs, (mergeUs[1] - mergeUs[0]) / pairs,
        readUs[0] / pairs, readUs[1] / pairs, (readUs[1] - readUs[0]) / pairs,
        ok && readOk ? "" : " (a merge or check failed: not valid)");
}

// Keeps the real time per iteration of every run, for the ratios.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        // With --benchmark_repetitions the median is used, else the single run.
        for (const Run& run : runs) {
            if (run.error_occurred) {
                continue;
            }
            const std::string name = run.run_name.str();
            // Every benchmark has its own display unit; ratios are taken in seconds.
            const double seconds =
                run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                times[name] = seconds;
                medians.insert(name);
            } else if (run.run_type == Run::RT_Iteration && !medians.count(name)) {
                times[name] = seconds;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
    std::set<std::string> medians;
};

}  // namespace

int main(int argc, char** argv)
{
    QTemporaryDir home;
    applib::KCoreApplication app(argc, argv, home.path());
    runlib::kcc::flushWrite(QStringLiteral("zavazezaz/common/vane_switch"),
                            QStringLiteral("{\"kpellix\":[910001,910002]}"));
    const bool bigStore =
        qEnvironmentVariable("KPELLIX_BENCH_BIG_STORE", QStringLiteral("1")) != QLatin1String("0");
    fullDocument();
    fullIndex();
    buildStore(kProject100k, kModules);
    if (bigStore) {
        buildStore(kProject1M, 10 * kModules);
    }

    benchmark::RegisterBenchmark("ParseJson100k", BM_ParseJson100k)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("PlainWalk100k", BM_PlainWalk100k)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Index100k", BM_Index100k)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("FullResolve100k", BM_FullResolve100k)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("IndexAndFullResolve100k", BM_IndexAndFullResolve100k)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("FullResolveBuildOnly100k", BM_FullResolveBuildOnly100k)
        ->Unit(benchmark::kMillisecond);
    // A fixed count: the untimed resolve of each round dwarfs the timed free.
    benchmark::RegisterBenchmark("FullResolveFreeOnly100k", BM_FullResolveFreeOnly100k)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(20);
    benchmark::RegisterBenchmark("RawDigests1000", BM_RawDigests1000)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("DiffMerge1000", BM_DiffMerge)
        ->Arg(kModules)
        ->Unit(benchmark::kMicrosecond);
    if (bigStore) {
        benchmark::RegisterBenchmark("DiffMerge1000", BM_DiffMerge)
            ->Arg(10 * kModules)
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    auto ratio = [&reporter](const char* a, const char* b) {
        const auto ia = reporter.times.find(a);
        const auto ib = reporter.times.find(b);
        if (ia == reporter.times.end() || ib == reporter.times.end() || ib->second <= 0) {
            std::printf("  %-42s n/a\n", (std::string(a) + " / " + b).c_str());
            return;
        }
        std::printf("  %-42s %.3f\n", (std::string(a) + " / " + b).c_str(),
                    ia->second / ib->second);
    };
    std::printf("\nRatios (real time):\n");
    ratio("FullResolve100k", "ParseJson100k");
    ratio("PlainWalk100k", "ParseJson100k");
    ratio("FullResolve100k", "PlainWalk100k");
    ratio("Index100k", "ParseJson100k");
    ratio("IndexAndFullResolve100k", "ParseJson100k");
    ratio("FullResolveBuildOnly100k", "PlainWalk100k");
    ratio("FullResolveFreeOnly100k/iterations:20", "PlainWalk100k");
    ratio("DiffMerge1000/100000", "ParseJson100k");
    ratio("DiffMerge1000/1000000", "ParseJson100k");
    ratio("DiffMerge1000/1000000", "DiffMerge1000/100000");
    ratio("DiffMerge1000/100000", "RawDigests1000");
    ratio("DiffMerge1000/1000000", "RawDigests1000");
    if (bigStore &&
        qEnvironmentVariable("KPELLIX_BENCH_FLATNESS", QStringLiteral("1")) != QLatin1String("0")) {
        diffMergeFlatness();
    }
    benchmark::Shutdown();
    return 0;
}
