// decodeConfigData of a 25 MB configuration document (about 50,000 items, Brotli with a
// 2^26 window, then AES-128-CBC) against the raw libraries doing the same three steps on
// the same bytes: Crypto++ decryption, Brotli streaming decoding, QJsonDocument::fromJson.
// Goals: time within 1.15x of the sum of the three, peak memory at most 2.5x the
// decompressed size. Both ratios are printed after the runs.
#include "rawdecrypt.h"

#include "protocol/kpayloadcodec.h"
#include "protocol/kplatform.h"
#include "protocol/kresponses.h"

#include <benchmark/benchmark.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <brotli/encode.h>

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

// One document at three stages; each benchmark starts from the stage its step consumes, so the raw
// steps can be timed separately and summed.
struct Fixture
{
    QByteArray json;        // the document text
    QByteArray compressed;  // Brotli, large window
    QByteArray body;        // encrypted, as downloaded
};

// Writes the JSON by hand from a fixed seed, so the same binary produces the same bytes in every
// process. The parent relies on this when it divides peaks measured in its children by the size of
// its own copy.
QByteArray makeDocument(int items)
{
    QByteArray text;
    text.reserve(26 * 1024 * 1024);
    quint32 state = 20261222u;
    // A linear congruential generator that wraps modulo 2^32. The low byte is shifted out because
    // the low bits repeat quickly (the lowest just alternates), and the code below takes small
    // remainders such as % 2 and % 16.
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    static const char* const words[] = {"alpha",  "beta",  "gamma", "delta", "kpellix", "config",
                                        "item",   "value", "zeta",  "omega", "module",  "version",
                                        "switch", "label", "title", "text"};
    text += R"({"config":{"ver":123456,"items":[)";
    for (int i = 0; i < items; ++i) {
        if (i) {
            text += ',';
        }
        // Item 978 gets id 100978 and key "module_1.item_978", since 978 % 977 is 1. Weights mix
        // whole numbers and fractions: 194 / 97.0 prints as 2, 100 / 97.0 as 1.030927835.
        text += R"({"id":)" + QByteArray::number(100000 + i) + R"(,"key":"module_)" +
                QByteArray::number(i % 977) + R"(.item_)" + QByteArray::number(i) +
                R"(","group":)" + QByteArray::number(i % 31) + R"(,"enabled":)" +
                (next() % 2 ? "true" : "false") + R"(,"weight":)" +
                QByteArray::number(double(next() % 100000) / 97.0, 'g', 10) + R"(,"value":")";
        // A word with its number and space averages about 9 bytes, so 43 of them give about 390
        // bytes, the bulk of an item.
        for (int w = 0; w < 43; ++w) {
            text += words[next() % 16];
            text += QByteArray::number(next() % 1000);
            text += ' ';
        }
        text += R"(","tags":[")" + QByteArray(words[next() % 16]) + R"(",")" +
                QByteArray(words[next() % 16]) + R"("]})";
    }
    text += "]}}";
    return text;
}

// Compresses the whole input into one preallocated buffer. A window of 2^26 needs large window
// mode, as plain Brotli stops at 2^24, and a decoder must have that mode switched on to read the
// result.
QByteArray brotliLargeWindow(const QByteArray& input)
{
    BrotliEncoderState* encoder = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
    BrotliEncoderSetParameter(encoder, BROTLI_PARAM_LARGE_WINDOW, 1u);
    BrotliEncoderSetParameter(encoder, BROTLI_PARAM_LGWIN, 26u);
    BrotliEncoderSetParameter(encoder, BROTLI_PARAM_QUALITY, 5u);
    BrotliEncoderSetParameter(encoder, BROTLI_PARAM_MODE, BROTLI_MODE_TEXT);
    // The loop below never adds output space, so the buffer has to hold the worst case from the
    // start.
    QByteArray out(
        static_cast<int>(BrotliEncoderMaxCompressedSize(static_cast<size_t>(input.size()))) + 1024,
        Qt::Uninitialized);
    size_t availableIn = static_cast<size_t>(input.size());
    const uint8_t* nextIn = reinterpret_cast<const uint8_t*>(input.constData());
    size_t availableOut = static_cast<size_t>(out.size());
    uint8_t* nextOut = reinterpret_cast<uint8_t*>(out.data());
    while (!BrotliEncoderIsFinished(encoder)) {
        if (!BrotliEncoderCompressStream(encoder, BROTLI_OPERATION_FINISH, &availableIn, &nextIn,
                                         &availableOut, &nextOut, nullptr)) {
            std::fprintf(stderr, "brotli encoding failed\n");
            std::abort();
        }
    }
    BrotliEncoderDestroyInstance(encoder);
    out.resize(out.size() - static_cast<int>(availableOut));
    return out;
}

// Built on the first call and kept until the process ends. Callers fetch it before their timed
// loop or memory baseline, which keeps the building out of the figures.
const Fixture& fixture()
{
    static const Fixture f = [] {
        Fixture made;
        made.json = makeDocument(50000);
        made.compressed = brotliLargeWindow(made.json);
        if (!aesCbcEncrypt(made.compressed, platform().cipherKey(), platform().cipherIv(),
                           made.body)) {
            std::fprintf(stderr, "encryption failed\n");
            std::abort();
        }
        return made;
    }();
    return f;
}

std::string rawBrotli(const QByteArray& compressed)
{
    std::string out;
    if (!benchraw::rawBrotli(compressed.constData(), size_t(compressed.size()), out)) {
        std::abort();
    }
    return out;
}

// The response is created and destroyed inside the loop, so the time includes freeing the parsed
// document, as the raw benchmarks include freeing their results.
void BM_DecodeConfigData(benchmark::State& state)
{
    const Fixture& f = fixture();
    for (auto _ : state) {
        KPellixConfigResponse response;
        decodeConfigData(f.body, response);
        if (response.kind != 0) {
            state.SkipWithError("decodeConfigData failed");
            break;
        }
        benchmark::DoNotOptimize(response.data);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * f.json.size());
}

void BM_RawCryptoppDecrypt(benchmark::State& state)
{
    const Fixture& f = fixture();
    for (auto _ : state) {
        std::string out = benchraw::rawDecrypt(f.body);
        benchmark::DoNotOptimize(out);
    }
}

void BM_RawBrotliDecode(benchmark::State& state)
{
    const Fixture& f = fixture();
    for (auto _ : state) {
        std::string out = rawBrotli(f.compressed);
        benchmark::DoNotOptimize(out);
    }
}

void BM_RawQJsonFromJson(benchmark::State& state)
{
    const Fixture& f = fixture();
    for (auto _ : state) {
        QJsonDocument document = QJsonDocument::fromJson(f.json);
        benchmark::DoNotOptimize(document);
    }
}

BENCHMARK(BM_DecodeConfigData)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RawCryptoppDecrypt)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_RawBrotliDecode)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RawQJsonFromJson)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Prints the usual console table and also keeps the real times for the ratio in main. Times arrive
// in the unit a benchmark was registered with, so all four must keep the same one.
class RecordingReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            // Aggregates such as mean and median are left out, and a failed run leaves no entry,
            // which makes main skip the time ratio.
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                // Names carry the options ("BM_X/min_time:2.000"); keep the function name.
                const std::string name = run.benchmark_name();
                realMs[name.substr(0, name.find('/'))] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> realMs;
};

// Reads one number from the kernel's status text: a line "VmRSS: 51200 kB" gives 51200. Returns -1
// when the file or the field is missing.
long statusKb(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(prefix)) {
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLong();
        }
    }
    return -1;
}

// Peak resident growth while `work` runs, in bytes (the high-water mark is reset first).
template <typename Work>
double peakGrowthBytes(Work work)
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (!clear.open(QIODevice::WriteOnly) || clear.write("5") != 1) {
        return -1;
    }
    // QFile buffers the write, so closing is what sends the reset to the kernel; it has to happen
    // before the baseline is read.
    clear.close();
    const long before = statusKb("VmRSS");
    work();
    // The high-water mark still covers memory that work() has already freed. A baseline of 60000
    // kB and a peak of 110000 kB give 50000 * 1024 = 51,200,000 bytes.
    const long peak = statusKb("VmHWM");
    return double(peak - before) * 1024.0;
}

// Runs one memory measurement in this process (a fresh one: freed memory of earlier
// work would otherwise be reused unseen) and prints the peak growth in bytes.
int measureInThisProcess(const std::string& what)
{
    const Fixture& f = fixture();
    double peak = -1;
    if (what == "decode") {
        peak = peakGrowthBytes([&] {
            KPellixConfigResponse response;
            decodeConfigData(f.body, response);
            if (response.kind != 0) {
                std::abort();
            }
        });
    } else if (what == "raw") {
        // All three results stay alive to the end of the lambda, and fromRawData wraps the strings
        // without copying them, so the peak can include every stage's output but no extra copies.
        peak = peakGrowthBytes([&] {
            std::string compressed = benchraw::rawDecrypt(f.body);
            std::string json =
                rawBrotli(QByteArray::fromRawData(compressed.data(), int(compressed.size())));
            QJsonDocument document =
                QJsonDocument::fromJson(QByteArray::fromRawData(json.data(), int(json.size())));
            benchmark::DoNotOptimize(document);
        });
    } else if (what == "parse") {
        peak = peakGrowthBytes([&] {
            QJsonDocument document = QJsonDocument::fromJson(f.json);
            benchmark::DoNotOptimize(document);
        });
    }
    // The parent reads this number from the pipe; an unknown name leaves -1 and exit code 1.
    std::printf("%.0f\n", peak);
    return peak < 0 ? 1 : 0;
}

// Starts this program again with --peak and reads the one number it prints. Failing to find, start
// or read the child gives -1; the child's exit status is not looked at.
double measureInChild(const char* what)
{
    // Resolved here: inside popen's shell /proc/self/exe would be the shell.
    char self[4096] = {};
    const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0) {
        return -1;
    }
    const std::string command =
        "'" + std::string(self, static_cast<size_t>(length)) + "' --peak=" + what;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        return -1;
    }
    double value = -1;
    if (std::fscanf(pipe, "%lf", &value) != 1) {
        value = -1;
    }
    pclose(pipe);
    return value;
}

}  // namespace

int main(int argc, char** argv)
{
    // Fixed thresholds: big blocks come from mmap and go back to the system when freed,
    // so the resident size follows what is really held.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    // Setting a threshold also turns off glibc's own adjustment, which raises the mmap threshold
    // after large blocks are freed. Children pass through here too, so they measure under the same
    // settings.
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    if (argc == 2 && std::string(argv[1]).rfind("--peak=", 0) == 0) {
        return measureInThisProcess(std::string(argv[1]).substr(7));
    }

    const double decodePeak = measureInChild("decode");
    const double rawPeak = measureInChild("raw");
    const double parsePeak = measureInChild("parse");
    const Fixture& f = fixture();
    std::printf("document %d bytes, compressed %d, body %d\n", f.json.size(), f.compressed.size(),
                f.body.size());

    benchmark::Initialize(&argc, argv);
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const auto& t = reporter.realMs;
    // A benchmark filter or a failed run can leave entries out, and at() throws on a missing key,
    // so all four are checked first.
    if (t.count("BM_DecodeConfigData") && t.count("BM_RawCryptoppDecrypt") &&
        t.count("BM_RawBrotliDecode") && t.count("BM_RawQJsonFromJson")) {
        // Steps of 20, 80 and 120 ms sum to 220 ms; a decodeConfigData time of 231 ms then gives a
        // ratio of 1.050.
        const double sum = t.at("BM_RawCryptoppDecrypt") + t.at("BM_RawBrotliDecode") +
                           t.at("BM_RawQJsonFromJson");
        std::printf(
            "time ratio decodeConfigData / (decrypt + brotli + fromJson) = %.3f (goal <= 1.15)\n",
            t.at("BM_DecodeConfigData") / sum);
    }
    std::printf(
        "peak memory growth, in units of the document size: decodeConfigData %.2fx (goal <= 2.5); "
        "raw three steps %.2fx; QJsonDocument::fromJson of the text alone %.2fx\n",
        decodePeak / f.json.size(), rawPeak / f.json.size(), parsePeak / f.json.size());
    // The parsed document alone outweighs the text, and the parser needs the whole text,
    // so this line shows what the codec adds on top of the parser.
    std::printf("decodeConfigData beyond QJsonDocument::fromJson: %.2fx the document size\n",
                (decodePeak - parsePeak) / f.json.size());
    benchmark::Shutdown();
    return 0;
}
