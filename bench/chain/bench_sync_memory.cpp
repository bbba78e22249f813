// Memory of a full sync: a start-up request with no local data through the whole chain
// (probe, ids, full download, decode, full resolve, store write) against the local
// kpellix-server, for 10,000 and 100,000 modules, and the decode step on its own
// (decodeConfigData of the downloaded body). Each figure is the growth of the process's
// peak resident memory (VmHWM, reset through /proc/self/clear_refs) over its resident
// memory just before the step, divided by the size of the decompressed document.
// Goals: whole sync <= 4x, decode <= 2.5x.
//
// Every measurement runs in a fresh child process (this program started with --child N),
// so that memory kept by the allocator from an earlier step cannot hide a later one; the
// sizes take turns over the repetitions (--repetitions R, default 3). With
// KPELLIX_BENCH_SYNC_ONLY set a child stops after the sync (for a heap profiler).
#include "chainsource.h"
#include "kchainfixture.h"

#include "protocol/kpayloadcodec.h"
#include "protocol/kplatform.h"
#include "protocol/kresponses.h"
#include "workflow/krequestcontext.h"

#include <applib/kcoreapplication.h>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <curl/curl.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

using namespace chaintest;

namespace {

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"), -1 when missing.
qint64 statusBytes(const char* field)
{
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

// Frees what the allocator keeps, then starts a new peak at the current resident size.
qint64 startMeasure()
{
    ::malloc_trim(0);
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (!clear.open(QIODevice::WriteOnly) || clear.write("5") != 1)
        return -1;
    clear.close();
    return statusBytes("VmRSS");
}

int runChild(int argc, char** argv, int modules)
{
    QTemporaryDir home;
    applib::KCoreApplication app(argc, argv, home.path());
    curl_global_init(CURL_GLOBAL_DEFAULT);
    ChainFixture fixture;
    if (!fixture.start(QList<QByteArray>{chainbench::generateSource(modules)}, 120000)) {
        std::fprintf(stderr, "server did not start\n");
        return 1;
    }
    fixture.adminPost(QStringLiteral("/admin/ratelimit"), R"({"capacity":1e9,"per_sec":1e9})");

    // The whole sync.
    const qint64 syncBase = startMeasure();
    QElapsedTimer timer;
    timer.start();
    RunResult run = fixture.run(KRequestWorkflow::StartupRequest);
    const double syncMs = timer.nsecsElapsed() / 1e6;
    const qint64 syncPeak = statusBytes("VmHWM");
    if (syncBase < 0 || syncPeak < 0 || !run.finished || !run.errors.isEmpty() ||
        run.trail != QLatin1String("UpdateExplore#IdsUpdate#LocalDataUpdate#FullConfigUpdate#"
                                   "FullConfigResolve#LocalDataUpdate#")) {
        std::fprintf(stderr, "workflow failed: %s\n", qPrintable(run.trail));
        return 1;
    }
    if (qEnvironmentVariableIsSet("KPELLIX_BENCH_SYNC_ONLY")) {
        // For a heap profile of the sync alone: nothing else runs after it, so the
        // profile's peak is the sync's.
        std::printf("result %d 0 %lld 0 %.1f\n", modules,
                    static_cast<long long>(syncPeak - syncBase), syncMs);
        return 0;
    }
    const QString url = run.context->probeResponse.fullUrl;
    run = RunResult();

    // The body as downloaded, and the size of the document inside it.
    QByteArray body;
    const bool fetched = chainbench::download(url, body);
    qint64 documentBytes = 0;
    {
        QByteArray compressed;
        QByteArray json;
        if (!fetched ||
            !aesCbcDecrypt(body, platform().cipherKey(), platform().cipherIv(), compressed) ||
            !brotliDecompress(compressed, json)) {
            std::fprintf(stderr, "download failed\n");
            return 1;
        }
        documentBytes = json.size();
    }

    // The decode step alone; its result is alive at the peak, as it is when it is used.
    const qint64 decodeBase = startMeasure();
    qint64 decodePeak = -1;
    {
        KPellixConfigResponse response;
        decodeConfigData(body, response);
        decodePeak = statusBytes("VmHWM");
        if (response.kind != 0 || response.data.isEmpty()) {
            std::fprintf(stderr, "decode failed\n");
            return 1;
        }
    }
    std::printf("result %d %lld %lld %lld %.1f\n", modules, static_cast<long long>(documentBytes),
                static_cast<long long>(syncPeak - syncBase),
                static_cast<long long>(decodePeak - decodeBase), syncMs);
    fixture.stop();
    curl_global_cleanup();
    return 0;
}

struct Sample
{
    double syncRatio = 0;
    double decodeRatio = 0;
    double documentMb = 0;
    double syncMb = 0;
    double syncMs = 0;
};

bool runOnce(int modules, Sample& sample)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--child"), QString::number(modules)});
    if (!child.waitForFinished(300000) || child.exitCode() != 0)
        return false;
    for (const QByteArray& line : child.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> f = line.split(' ');
        if (f.size() == 6 && f.at(0) == "result") {
            // "result <modules> <document bytes> <sync peak bytes> <decode peak bytes> <sync ms>"
            const double document = f.at(2).toDouble();
            const double syncPeak = f.at(3).toDouble();
            sample.documentMb = document / 1e6;
            sample.syncMb = syncPeak / 1e6;
            sample.syncRatio = syncPeak / document;
            sample.decodeRatio = f.at(4).toDouble() / document;
            sample.syncMs = f.at(5).toDouble();
            return document > 0;
        }
    }
    return false;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 3 && std::strcmp(argv[1], "--child") == 0)
        return runChild(argc, argv, std::atoi(argv[2]));
    QCoreApplication app(argc, argv);
    int repetitions = 3;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--repetitions") == 0)
            repetitions = std::max(1, std::atoi(argv[i + 1]));
    }
    const int sizes[] = {10000, 100000};
    std::map<int, std::vector<Sample>> samples;
    for (int r = 0; r < repetitions; ++r) {
        for (int modules : sizes) {
            Sample s;
            if (!runOnce(modules, s)) {
                std::fprintf(stderr, "run of %d modules failed\n", modules);
                return 1;
            }
            std::printf(
                "%6d modules: document %.1f MB, sync peak +%.1f MB = %.2fx, decode peak "
                "%.2fx, sync %.0f ms\n",
                modules, s.documentMb, s.syncMb, s.syncRatio, s.decodeRatio, s.syncMs);
            std::fflush(stdout);
            samples[modules].push_back(s);
        }
    }
    for (int modules : sizes) {
        std::vector<double> sync;
        std::vector<double> decode;
        for (const Sample& s : samples[modules]) {
            sync.push_back(s.syncRatio);
            decode.push_back(s.decodeRatio);
        }
        std::printf(
            "%6d modules, %d runs: sync peak / document min %.2f median %.2f max %.2f "
            "(goal <= 4); decode peak / document min %.2f median %.2f max %.2f "
            "(goal <= 2.5)\n",
            modules, repetitions, *std::min_element(sync.begin(), sync.end()), median(sync),
            *std::max_element(sync.begin(), sync.end()),
            *std::min_element(decode.begin(), decode.end()), median(decode),
            *std::max_element(decode.begin(), decode.end()));
    }
    return 0;
}
