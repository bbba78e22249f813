// Reads of a host component: KConfigReader::text(key) and integer(key) against a project
// of 100,000 items, vs raw LMDB gets of the same entries (the key index entry, the item's
// digest and value, in one read transaction, the value decoded into a QString) in an
// environment of their own holding the same bytes, in the same run. Keys are visited in
// a shuffled order so that neither side reads pages in sequence. The ratios are printed
// after the table (goal: the reader within 2x of raw), then the time of a reader's first
// read after the runtime was opened (goal: under 1 ms), over several starts, with the
// page faults it took. That read answers from the stored text of the project's ids list
// of 100,000 ids (about 800 KB); the fifth read parses the list into a set, and its time
// is printed too.
#include <khost/configuration/kconfigreader.h>
#include <khost/hostruntime.h>
#include <khost/services/ktargetedids.h>
#include <runlib/kcc.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <lmdb.h>

#include <sys/resource.h>
#include <ctime>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kItems = 100000;
constexpr qint64 kProject = 60;

QString itemKey(int i)
{
    return QStringLiteral("feature.setting.%1").arg(i);
}
QString itemId(int i)
{
    return QString::number(2000000 + i);
}
QString itemValue(int i)
{
    return QString::number(qint64(i) * 7919 - 500000);
}

const std::vector<int>& visitOrder()
{
    static const std::vector<int> order = [] {
        std::vector<int> v(kItems);
        for (int i = 0; i < kItems; ++i) {
            v[size_t(i)] = i;
        }
        std::shuffle(v.begin(), v.end(), std::mt19937(42));
        return v;
    }();
    return order;
}

const std::vector<QString>& keys()
{
    static const std::vector<QString> all = [] {
        std::vector<QString> v;
        v.reserve(kItems);
        for (int i : visitOrder()) {
            v.push_back(itemKey(i));
        }
        return v;
    }();
    return all;
}

// The project's stores as a sync writes them: items and the version in kpx_60_data, the
// key index in kpx_60_id_key, and in kpx_60_ids the ids list of the current filters that
// names every item (without it no item applies to the client).
bool buildStore()
{
    runlib::kcc::IStoreService* service = runlib::kcc::service();
    if (!service) {
        return false;
    }
    runlib::kcc::StoreWrite data;
    data.store = QStringLiteral("kpx_%1_data").arg(kProject);
    runlib::kcc::StoreWrite index;
    index.store = QStringLiteral("kpx_%1_id_key").arg(kProject);
    QByteArray idsList = "[";
    for (int i = 0; i < kItems; ++i) {
        idsList += (i ? "," : "") + itemId(i).toLatin1();
    }
    idsList += ']';
    const QString filterKey = khost::KTargetedIds::currentFilterKey(kProject);
    runlib::kcc::StoreWrite ids;
    ids.store = QStringLiteral("kpx_%1_ids").arg(kProject);
    ids.ops.append({QStringLiteral("ids/") + filterKey, idsList, runlib::kcc::WriteOp::Put});
    ids.ops.append({QStringLiteral("expiration/") + filterKey,
                    QString::number(QDateTime::currentMSecsSinceEpoch() + 7ll * 24 * 3600 * 1000),
                    runlib::kcc::WriteOp::Put});
    ids.ops.append({QStringLiteral("config/ver"), QStringLiteral("1"), runlib::kcc::WriteOp::Put});
    data.ops.append({QStringLiteral("config/ver"), QStringLiteral("1"), runlib::kcc::WriteOp::Put});
    for (int i = 0; i < kItems; ++i) {
        const QString id = itemId(i);
        data.ops.append({id + QLatin1String("/attrs"), QStringLiteral("{\"type\":\"int\"}"),
                         runlib::kcc::WriteOp::Put});
        data.ops.append({id + QLatin1String("/value"), itemValue(i), runlib::kcc::WriteOp::Put});
        data.ops.append({id + QLatin1String("/md5"),
                         QStringLiteral("%1").arg(i, 32, 16, QChar('0')),
                         runlib::kcc::WriteOp::Put});
        index.ops.append({itemKey(i), id, runlib::kcc::WriteOp::Put});
    }
    runlib::kcc::MultiWriteOptions options;
    options.overwrite = 1;
    if (!service->write({data, index, ids}, options)) {
        return false;
    }
    khost::HostRuntime::current()->waitForStoreWrites();
    return true;
}

// The same entries, byte for byte ('s' tag + UTF-8), in a raw environment.
struct RawStore
{
    MDB_env* env = nullptr;
    MDB_dbi data = 0;
    MDB_dbi index = 0;

    bool open(const QString& dir)
    {
        if (mdb_env_create(&env) != 0 || mdb_env_set_maxdbs(env, 4) != 0 ||
            mdb_env_set_mapsize(env, size_t(1) << 30) != 0 ||
            mdb_env_open(env, dir.toUtf8().constData(), 0, 0600) != 0) {
            return false;
        }
        MDB_txn* txn = nullptr;
        if (mdb_txn_begin(env, nullptr, 0, &txn) != 0 ||
            mdb_dbi_open(txn, "kpx_60_data", MDB_CREATE, &data) != 0 ||
            mdb_dbi_open(txn, "kpx_60_id_key", MDB_CREATE, &index) != 0) {
            return false;
        }
        const auto put = [txn](MDB_dbi dbi, const QString& key, const QString& value) {
            const QByteArray k = key.toUtf8();
            const QByteArray v = 's' + value.toUtf8();
            MDB_val mk{size_t(k.size()), const_cast<char*>(k.constData())};
            MDB_val mv{size_t(v.size()), const_cast<char*>(v.constData())};
            return mdb_put(txn, dbi, &mk, &mv, 0) == 0;
        };
        for (int i = 0; i < kItems; ++i) {
            const QString id = itemId(i);
            if (!put(data, id + QLatin1String("/attrs"), QStringLiteral("{\"type\":\"int\"}")) ||
                !put(data, id + QLatin1String("/value"), itemValue(i)) ||
                !put(data, id + QLatin1String("/md5"),
                     QStringLiteral("%1").arg(i, 32, 16, QChar('0'))) ||
                !put(index, itemKey(i), id)) {
                mdb_txn_abort(txn);
                return false;
            }
        }
        return mdb_txn_commit(txn) == 0;
    }

    ~RawStore()
    {
        if (env) {
            mdb_env_close(env);
        }
    }

    // The key index entry, then the item's digest and value; the value as a QString.
    bool read(const QString& key, QString& value) const
    {
        MDB_txn* txn = nullptr;
        if (mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) != 0) {
            return false;
        }
        const QByteArray k = key.toUtf8();
        MDB_val mk{size_t(k.size()), const_cast<char*>(k.constData())};
        MDB_val mv;
        bool found = false;
        if (mdb_get(txn, index, &mk, &mv) == 0 && mv.mv_size > 1) {
            const QByteArray id(static_cast<const char*>(mv.mv_data) + 1, int(mv.mv_size - 1));
            const QByteArray md5Key = id + "/md5";
            const QByteArray valueKey = id + "/value";
            MDB_val dk{size_t(md5Key.size()), const_cast<char*>(md5Key.constData())};
            MDB_val dv;
            MDB_val vk{size_t(valueKey.size()), const_cast<char*>(valueKey.constData())};
            MDB_val vv;
            if (mdb_get(txn, data, &dk, &dv) == 0 && mdb_get(txn, data, &vk, &vv) == 0) {
                value = QString::fromUtf8(static_cast<const char*>(vv.mv_data) + 1,
                                          int(vv.mv_size - 1));
                found = true;
            }
        }
        mdb_txn_abort(txn);
        return found;
    }
};

RawStore* g_raw = nullptr;

void BM_ReaderText(benchmark::State& state)
{
    const khost::KConfigReader reader(kProject);
    size_t next = 0;
    for (auto _ : state) {
        const QString value = reader.text(keys()[next]);
        if (value.isEmpty()) {
            state.SkipWithError("an item was not found");
            break;
        }
        benchmark::DoNotOptimize(value);
        next = (next + 1) % keys().size();
    }
}

void BM_ReaderInteger(benchmark::State& state)
{
    const khost::KConfigReader reader(kProject);
    size_t next = 0;
    for (auto _ : state) {
        khost::KConfigReader::Status status = khost::KConfigReader::Status::Absent;
        const qint64 value = reader.integer(keys()[next], 0, &status);
        if (status != khost::KConfigReader::Status::Found) {
            state.SkipWithError("an item was not found");
            break;
        }
        benchmark::DoNotOptimize(value);
        next = (next + 1) % keys().size();
    }
}

void BM_RawGets(benchmark::State& state)
{
    size_t next = 0;
    for (auto _ : state) {
        QString value;
        if (!g_raw->read(keys()[next], value)) {
            state.SkipWithError("an item was not found");
            break;
        }
        benchmark::DoNotOptimize(value);
        next = (next + 1) % keys().size();
    }
}

void BM_RawGetsInteger(benchmark::State& state)
{
    size_t next = 0;
    for (auto _ : state) {
        QString value;
        bool ok = false;
        if (!g_raw->read(keys()[next], value)) {
            state.SkipWithError("an item was not found");
            break;
        }
        const qint64 number = value.trimmed().toLongLong(&ok, 10);
        benchmark::DoNotOptimize(number);
        next = (next + 1) % keys().size();
    }
}

constexpr int kFirstReadRounds = 21;
// The read of a list that parses it into a set (the first reads answer from its text).
constexpr int kSetRead = 5;

qint64 threadCpuNs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

long threadMinorFaults()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

// "min a, median b, max c"
std::string spread(std::vector<double> values)
{
    if (values.empty()) {
        return "n/a";
    }
    std::sort(values.begin(), values.end());
    char text[96];
    std::snprintf(text, sizeof(text), "min %.3f, median %.3f, max %.3f", values.front(),
                  values[values.size() / 2], values.back());
    return text;
}

// A first read of the ids list (dropped before each read, as a start or a sync does):
// the check of its text and the search of the id, the text in the caches here.
void BM_FirstReadOfList(benchmark::State& state)
{
    const khost::KConfigReader reader(kProject);
    size_t next = 0;
    for (auto _ : state) {
        khost::KTargetedIds::invalidateAll();
        const QString value = reader.text(keys()[next]);
        if (value.isEmpty()) {
            state.SkipWithError("an item was not found");
            break;
        }
        benchmark::DoNotOptimize(value);
        next = (next + 1) % keys().size();
    }
}

// What the read that parses the list into a set spends on it: the parse of 100,000 ids.
void BM_ListSetParse(benchmark::State& state)
{
    for (auto _ : state) {
        khost::KTargetedIds::invalidateAll();
        const QSharedPointer<const khost::KTargetedIds::List> list =
            khost::KTargetedIds::current(kProject);
        if (list->size() != kItems) {
            state.SkipWithError("the list was not parsed");
            break;
        }
        benchmark::DoNotOptimize(list);
    }
}

class RatioReporter : public benchmark::ConsoleReporter
{
public:
    std::map<std::string, double> times;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            times[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv)
{
    QTemporaryDir home;
    QTemporaryDir rawDir;
    if (!home.isValid() || !rawDir.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    khost::HostRuntime runtime;
    if (!runtime.open(home.path()) || !buildStore()) {
        std::fprintf(stderr, "cannot build the store\n");
        return 1;
    }
    RawStore raw;
    if (!raw.open(rawDir.path())) {
        std::fprintf(stderr, "cannot build the raw environment\n");
        return 1;
    }
    g_raw = &raw;
    keys();

    // The first read after start: the runtime opened afresh on the home, then one read.
    runtime.close();
    QElapsedTimer timer;
    timer.start();
    runtime.open(home.path());
    const qint64 openNs = timer.nsecsElapsed();
    timer.restart();
    const QString first = khost::KConfigReader(kProject).text(itemKey(kItems / 2));
    const qint64 firstReadNs = timer.nsecsElapsed();
    if (first != itemValue(kItems / 2)) {
        std::fprintf(stderr, "the first read found %s\n", qPrintable(first));
        return 1;
    }

    // More first reads, each after the runtime was opened afresh (the machine may be
    // shared: wall time counts the time the thread waited for a processor, thread time
    // does not), and the later reads up to the one that parses the set.
    std::vector<double> firstWallMs{firstReadNs / 1e6};
    std::vector<double> firstCpuMs;
    std::vector<double> firstFaults;
    std::vector<double> setReadCpuMs;
    for (int round = 0; round < kFirstReadRounds; ++round) {
        runtime.close();
        runtime.open(home.path());
        for (int read = 1; read <= kSetRead; ++read) {
            const int key = (kItems / (round + 3) + 7919 * read) % kItems;
            timer.restart();
            const long faults0 = threadMinorFaults();
            const qint64 cpu0 = threadCpuNs();
            const QString value = khost::KConfigReader(kProject).text(itemKey(key));
            const qint64 cpu1 = threadCpuNs();
            const long faults1 = threadMinorFaults();
            const qint64 wallNs = timer.nsecsElapsed();
            if (value != itemValue(key)) {
                std::fprintf(stderr, "read %d after a start found %s\n", read, qPrintable(value));
                return 1;
            }
            if (read == 1) {
                firstWallMs.push_back(wallNs / 1e6);
                firstCpuMs.push_back((cpu1 - cpu0) / 1e6);
                firstFaults.push_back(double(faults1 - faults0));
            } else if (read == kSetRead) {
                setReadCpuMs.push_back((cpu1 - cpu0) / 1e6);
            }
        }
        if (khost::KTargetedIds::remembered(kProject) != khost::KTargetedIds::Remembered::Set) {
            std::fprintf(stderr, "read %d after a start did not parse the list\n", kSetRead);
            return 1;
        }
    }
    benchmark::RegisterBenchmark("ReaderText", BM_ReaderText);
    benchmark::RegisterBenchmark("ReaderInteger", BM_ReaderInteger);
    benchmark::RegisterBenchmark("RawGets", BM_RawGets);
    benchmark::RegisterBenchmark("RawGetsInteger", BM_RawGetsInteger);
    benchmark::RegisterBenchmark("FirstReadOfList", BM_FirstReadOfList)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("ListSetParse", BM_ListSetParse)->Unit(benchmark::kMicrosecond);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    auto ratio = [&reporter](const char* a, const char* b) {
        const auto ia = reporter.times.find(a);
        const auto ib = reporter.times.find(b);
        if (ia == reporter.times.end() || ib == reporter.times.end() || ib->second <= 0) {
            std::printf("  %-36s n/a\n", (std::string(a) + " / " + b).c_str());
            return;
        }
        std::printf("  %-36s %.3f\n", (std::string(a) + " / " + b).c_str(),
                    ia->second / ib->second);
    };
    std::printf("\nRatios (real time, goal <= 2):\n");
    ratio("ReaderText", "RawGets");
    ratio("ReaderInteger", "RawGetsInteger");
    std::printf(
        "\nFirst read after start (goal < 1 ms): runtime open %.3f ms, first "
        "text() %.3f ms\n",
        openNs / 1e6, firstReadNs / 1e6);
    std::printf("  first text() over %d starts, wall ms: %s\n", int(firstWallMs.size()),
                spread(firstWallMs).c_str());
    std::printf("  first text() over %d starts, thread cpu ms: %s\n", int(firstCpuMs.size()),
                spread(firstCpuMs).c_str());
    std::printf("  first text() over %d starts, minor page faults: %s\n", int(firstFaults.size()),
                spread(firstFaults).c_str());
    std::printf("  read %d after start (parses the ids list), thread cpu ms: %s\n", kSetRead,
                spread(setReadCpuMs).c_str());
    benchmark::Shutdown();
    return 0;
}
