// Cross-process wake-up latency: from a write in process A to the signal in process B,
// for the notify record (KInterProcessNotify::setNextRequestTime in A, requestTimeUpdated
// in B; also with seven readers B1..B7, where the slowest reader counts) next to the raw inotify
// round trip (a file renamed into place in A, a blocking inotify read in B) measured by the same
// program in the same run. Each iteration is one round trip; the time of one iteration is B's
// CLOCK_MONOTONIC stamp minus A's stamp before the write (both processes read the same clock).
//
// A third measurement isolates the broadcast channel (watch, wait pool, queued signal)
// from the settings store: the same rename as the raw round trip, received by a
// KCrossProcessNotifyKicImpl in B.
//
// The notify round trips are also cut into stages, from stamps on the same clock: each
// reader stamps its channel's wake-up on the wait thread as well as its signal. A round
// splits into the time to the first reader's wake-up (A's write up to the moment the
// file is in place, and the kernel's delivery), the fan-out to the last reader's
// wake-up, and, for the slowest reader, its wake-up to its signal (the queued hop to its
// main thread, the read and the comparison of the record). For the rounds over 2 ms the
// summary tells which stage was the longest.
//
// The program is its own peer: started with --peer raw|channel|notify it plays process B.
#include "ipc/kcrossprocessnotifykicimpl.h"
#include "ipc/kinterprocessnotify.h"

#include <applib/kcoreapplication.h>
#include <khost/hostruntime.h>

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int Rounds = 250;
constexpr qint64 ProjectId = 60;

qint64 monotonicNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void printLine(const QByteArray& line)
{
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Process B of the raw round trip: blocking inotify reads on the folder, one line per
// event of the file.
int runRawPeer(const QString& filePath)
{
    const QByteArray folder = QFile::encodeName(QFileInfo(filePath).absolutePath());
    const QByteArray name = QFile::encodeName(QFileInfo(filePath).fileName());
    const int fd = ::inotify_init1(IN_CLOEXEC);
    if (fd < 0 || ::inotify_add_watch(fd, folder.constData(), IN_MOVED_TO) < 0)
        return 1;
    printLine("ready");
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return 0;
        const qint64 now = monotonicNs();
        bool ours = false;
        for (ssize_t offset = 0; offset < n;) {
            inotify_event event;
            std::memcpy(&event, buffer + offset, sizeof event);
            const char* eventName = buffer + offset + sizeof(inotify_event);
            if (event.len > 0 && ::strnlen(eventName, event.len) == size_t(name.size()) &&
                std::memcmp(eventName, name.constData(), size_t(name.size())) == 0)
                ours = true;
            offset += ssize_t(sizeof(inotify_event) + event.len);
        }
        if (ours)
            printLine(QByteArray::number(now));
    }
}

// Process B of the channel round trip: the broadcast channel alone (inotify, wait pool,
// queued signal to the main thread), without reading any record.
int runChannelPeer(int argc, char** argv, const QString& filePath)
{
    QCoreApplication app(argc, argv);
    KCrossProcessNotifyKicImpl channel(filePath);
    QObject::connect(
        &channel, &KCrossProcessNotify::notify, &app,
        [] { printLine(QByteArray::number(monotonicNs())); }, Qt::QueuedConnection);
    channel.start();
    if (!channel.isWatching())
        return 1;
    printLine("ready");
    return app.exec();
}

// Process B of the notify round trip: one line per signal, with the signal's stamp and
// the stamp of the channel's last wake-up before it.
int runNotifyPeer(int argc, char** argv, const QString& home)
{
    applib::KCoreApplication app(argc, argv, home);
    KInterProcessNotify notify(ProjectId);
    auto* channel = notify.findChild<KCrossProcessNotify*>();
    if (!channel)
        return 1;
    static std::atomic<qint64> woken{0};
    static qint64 reported = 0;
    // Direct: on the wait thread, as the change is delivered. It runs after the queued
    // call to the main thread is posted, so the main thread may get there first; it then
    // waits (after its own stamp) for the wake-up's stamp.
    QObject::connect(
        channel, &KCrossProcessNotify::notify, channel, [] { woken.store(monotonicNs()); },
        Qt::DirectConnection);
    QObject::connect(&notify, &KInterProcessNotify::requestTimeUpdated, &app, [](qint64 t) {
        const qint64 now = monotonicNs();
        qint64 wake = woken.load();
        while (wake == reported && monotonicNs() - now < 50000000) {
            std::this_thread::yield();
            wake = woken.load();
        }
        reported = wake;
        printLine(QByteArray::number(t) + ' ' + QByteArray::number(now) + ' ' +
                  QByteArray::number(wake));
    });
    printLine("ready");
    return app.exec();
}

struct Peer
{
    QProcess process;
    bool start(const QStringList& arguments)
    {
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QCoreApplication::applicationFilePath(), arguments);
        return process.waitForStarted(10000) && readLine() == "ready";
    }
    QByteArray readLine(int timeoutMs = 10000)
    {
        while (!process.canReadLine()) {
            if (!process.waitForReadyRead(timeoutMs))
                return QByteArray();
        }
        return process.readLine().trimmed();
    }
    ~Peer()
    {
        process.kill();
        process.waitForFinished(5000);
    }
};

struct Summary
{
    double medianUs = 0;
    double p99Us = 0;
};

Summary summarize(std::vector<double> us)
{
    Summary s;
    if (us.empty())
        return s;
    std::sort(us.begin(), us.end());
    s.medianUs = us[us.size() / 2];
    s.p99Us = us[std::min(us.size() - 1, size_t(double(us.size()) * 0.99))];
    return s;
}

// The stages of the notify rounds (see the top of the file), in us.
enum Stage
{
    ToFirstWake,
    FanOut,
    ReaderWakeToSignal,
    StageCount
};
const char* const StageNames[StageCount] = {"to the first reader's wake-up",
                                            "fan-out to the last reader's wake-up",
                                            "slowest reader's wake-up to signal"};

struct StageSummary
{
    Summary stages[StageCount];
    int slowRounds = 0;                // rounds over 2 ms
    int slowByStage[StageCount] = {};  // their longest stage
};

Summary g_raw;

void report(benchmark::State& state, const Summary& s)
{
    state.counters["median_us"] = s.medianUs;
    state.counters["p99_us"] = s.p99Us;
}

// A renames a file into place; the peer stamps its wake-up. Answers the samples in us.
std::vector<double> renameRoundTrips(benchmark::State& state, const QString& peerMode)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("raw.ini"));
    Peer peer;
    if (!peer.start({QStringLiteral("--peer"), peerMode, file})) {
        state.SkipWithError("peer did not start");
        return {};
    }
    const QByteArray tmp = QFile::encodeName(file + QStringLiteral(".tmp"));
    const QByteArray target = QFile::encodeName(file);
    std::vector<double> samples;
    qint64 round = 0;
    for (auto _ : state) {
        const QByteArray content = "[kpellix]\nnotify=" + QByteArray::number(++round) + '\n';
        const qint64 start = monotonicNs();
        const int fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const bool written =
            fd >= 0 && ::write(fd, content.constData(), size_t(content.size())) == content.size();
        if (fd >= 0)
            ::close(fd);
        if (!written || ::rename(tmp.constData(), target.constData()) != 0) {
            state.SkipWithError("write failed");
            return {};
        }
        const QByteArray line = peer.readLine();
        if (line.isEmpty()) {
            state.SkipWithError("no wake-up");
            return {};
        }
        const double seconds = double(line.toLongLong() - start) / 1e9;
        state.SetIterationTime(seconds);
        samples.push_back(seconds * 1e6);
    }
    return samples;
}

void BM_RawInotifyWake(benchmark::State& state)
{
    g_raw = summarize(renameRoundTrips(state, QStringLiteral("raw")));
    report(state, g_raw);
}

void reportVsRaw(benchmark::State& state, const Summary& s)
{
    report(state, s);
    if (g_raw.medianUs > 0 && g_raw.p99Us > 0) {
        state.counters["median_vs_raw"] = s.medianUs / g_raw.medianUs;
        state.counters["p99_vs_raw"] = s.p99Us / g_raw.p99Us;
    }
}

void BM_ChannelWake(benchmark::State& state)
{
    reportVsRaw(state, summarize(renameRoundTrips(state, QStringLiteral("channel"))));
}

// A calls setNextRequestTime; each of `readers` peer processes stamps its
// requestTimeUpdated. A round's time is the stamp of the slowest reader.
void notifyWake(benchmark::State& state, int readers, Summary* out, StageSummary* stagesOut)
{
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < readers; ++i) {
        peers.emplace_back(new Peer);
        if (!peers.back()->start({QStringLiteral("--peer"), QStringLiteral("notify"),
                                  khost::HostRuntime::current()->home()})) {
            state.SkipWithError("notify peer did not start");
            return;
        }
    }
    KInterProcessNotify notify(ProjectId);
    std::vector<double> samples;
    std::vector<double> stageSamples[StageCount];
    StageSummary stages;
    static qint64 t = 1766400000000;
    for (auto _ : state) {
        ++t;
        const qint64 start = monotonicNs();
        notify.setNextRequestTime(t);
        qint64 slowest = 0;
        qint64 slowestWake = 0;
        qint64 firstWake = 0;
        qint64 lastWake = 0;
        // Every round waits for its own line of every reader, so no line of an earlier
        // round is left.
        for (const std::unique_ptr<Peer>& peer : peers) {
            const QByteArray line = peer->readLine();
            const QList<QByteArray> parts = line.split(' ');
            if (parts.size() != 3 || parts.at(0).toLongLong() != t) {
                state.SkipWithError("no or wrong wake-up");
                return;
            }
            const qint64 signalled = parts.at(1).toLongLong();
            const qint64 woken = parts.at(2).toLongLong();
            if (signalled > slowest) {
                slowest = signalled;
                slowestWake = woken;
            }
            firstWake = firstWake == 0 ? woken : std::min(firstWake, woken);
            lastWake = std::max(lastWake, woken);
        }
        const double seconds = double(slowest - start) / 1e9;
        state.SetIterationTime(seconds);
        samples.push_back(seconds * 1e6);
        // A reader can be woken while A is still inside its swap: the first stage then
        // ends before A's call has returned, but never before it started.
        const double round[StageCount] = {double(firstWake - start) / 1e3,
                                          double(lastWake - firstWake) / 1e3,
                                          double(slowest - slowestWake) / 1e3};
        for (int i = 0; i < StageCount; ++i)
            stageSamples[i].push_back(round[i]);
        if (seconds > 2e-3) {
            ++stages.slowRounds;
            ++stages.slowByStage[std::max_element(round, round + StageCount) - round];
        }
        state.PauseTiming();
        // This process's own wake-ups (its handler stays silent) are handled between
        // rounds, as the main thread of a host would.
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
    *out = summarize(samples);
    for (int i = 0; i < StageCount; ++i)
        stages.stages[i] = summarize(stageSamples[i]);
    *stagesOut = stages;
    reportVsRaw(state, *out);
}

Summary g_notify2;
Summary g_notify8;
StageSummary g_stages2;
StageSummary g_stages8;

void BM_InterProcessNotifyWake(benchmark::State& state)
{
    notifyWake(state, 1, &g_notify2, &g_stages2);
}

// Eight processes: one writer, seven readers; the slowest reader counts.
void BM_InterProcessNotifyWake8(benchmark::State& state)
{
    notifyWake(state, 7, &g_notify8, &g_stages8);
}

// The two halves of the notify path in one process, without a peer: what the writer
// spends before its save wakes anybody, and what a woken reader spends on the record.
void BM_SetNextRequestTime(benchmark::State& state)
{
    KInterProcessNotify notify(ProjectId);
    qint64 t = 1766500000000;
    for (auto _ : state)
        notify.setNextRequestTime(++t);
    // This process's own wake-ups, after the timed part.
    QCoreApplication::processEvents();
}

void BM_ReadNotifyData(benchmark::State& state)
{
    KInterProcessNotify notify(ProjectId);
    notify.setNextRequestTime(1766600000000);
    for (auto _ : state)
        benchmark::DoNotOptimize(notify.readNotifyData());
}

BENCHMARK(BM_SetNextRequestTime)->Iterations(Rounds)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadNotifyData)->Iterations(Rounds)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawInotifyWake)->UseManualTime()->Iterations(Rounds)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChannelWake)->UseManualTime()->Iterations(Rounds)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InterProcessNotifyWake)
    ->UseManualTime()
    ->Iterations(Rounds)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InterProcessNotifyWake8)
    ->UseManualTime()
    ->Iterations(Rounds)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 4 && std::strcmp(argv[1], "--peer") == 0) {
        if (std::strcmp(argv[2], "raw") == 0)
            return runRawPeer(QString::fromLocal8Bit(argv[3]));
        if (std::strcmp(argv[2], "channel") == 0)
            return runChannelPeer(argc, argv, QString::fromLocal8Bit(argv[3]));
        return runNotifyPeer(argc, argv, QDir::cleanPath(QString::fromLocal8Bit(argv[3])));
    }
    QTemporaryDir home;
    applib::KCoreApplication app(argc, argv, home.path());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    const auto line = [](const char* name, const Summary& s) {
        if (s.medianUs <= 0) {
            std::printf("%s: did not run\n", name);
            return;
        }
        std::printf("%s: p50 %.0f us, p99 %.0f us (goal: p50 <= 500 us, p99 <= 2000 us)\n", name,
                    s.medianUs, s.p99Us);
    };
    const auto stageLines = [](const Summary& total, const StageSummary& s) {
        if (total.medianUs <= 0)
            return;
        for (int i = 0; i < StageCount; ++i)
            std::printf("  %s: p50 %.0f us, p99 %.0f us\n", StageNames[i], s.stages[i].medianUs,
                        s.stages[i].p99Us);
        std::printf("  rounds over 2 ms: %d", s.slowRounds);
        for (int i = 0; i < StageCount; ++i) {
            if (s.slowByStage[i] > 0)
                std::printf("; %d longest %s", s.slowByStage[i], StageNames[i]);
        }
        std::printf("\n");
    };
    line("wake-up, 2 processes", g_notify2);
    stageLines(g_notify2, g_stages2);
    line("wake-up, 8 processes, slowest of 7 readers", g_notify8);
    stageLines(g_notify8, g_stages8);
    if (g_raw.medianUs > 0)
        std::printf("raw inotify round trip: p50 %.0f us, p99 %.0f us\n", g_raw.medianUs,
                    g_raw.p99Us);
    benchmark::Shutdown();
    return 0;
}
