// The signature check of one download against the decoding beside it, on the same
// payload: a configuration document of 100,000 modules (Brotli, then AES-128-CBC, as the
// service sends it) with the signed statement the service writes for it. The check
// (Ed25519 verification, statement reading, SHA-256 of the body) runs once per download
// before decodeConfigData; the goal is at most 5 % of the decoding time. The ratio is
// printed after the runs.
#include "protocol/kpayloadcodec.h"
#include "protocol/kplatform.h"
#include "protocol/kresponses.h"
#include "signing/kstatementcheck.h"

#include <benchmark/benchmark.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <brotli/encode.h>
#include <crypto++/osrng.h>
#include <crypto++/xed25519.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

// Milliseconds; written into the statement as its signing time and handed to the check as the
// current time, so the result doesn't depend on the day of the run.
constexpr qint64 kNow = 1799000000000;

struct Fixture
{
    QByteArray body;  // encrypted, as downloaded
    QJsonArray envelopes;
    KSigningPolicy policy;
    int documentBytes = 0;
};

// A full document of `modules` modules with digests, as the service generates them.
QByteArray makeDocument(int modules)
{
    // Text is built by hand from a fixed seed, so each run measures the same document.
    QByteArray text;
    text.reserve(modules * 200);
    quint32 state = 20270104u;
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        // Dropping the low 8 bits matters: in a generator modulo 2^32 they repeat after at most
        // 256 steps, which would show in `next() % 12`. What remains is a 24-bit number.
        return state >> 8;
    };
    static const char* const words[] = {"alpha", "beta",  "gamma", "delta", "kpellix", "config",
                                        "item",  "value", "zeta",  "omega", "module",  "label"};
    text += R"({"modules":[)";
    for (int i = 0; i < modules; ++i) {
        if (i)
            text += ',';
        // The raw strings keep their backslashes, so attrs is a JSON string that itself holds an
        // object, e.g. "{\"group\":5}" for i = 46. The digest has at most six hex digits from
        // next(), padded with zeros to 32.
        text += R"({"id":)" + QByteArray::number(1000000 + i) + R"(,"key":"module_)" +
                QByteArray::number(i) + R"(","attrs":"{\"group\":)" + QByteArray::number(i % 41) +
                R"(}","md5":")" + QByteArray::number(next(), 16).rightJustified(32, '0') +
                R"(","value":")";
        for (int w = 0; w < 12; ++w) {
            text += words[next() % 12];
            text += QByteArray::number(next() % 1000);
            text += ' ';
        }
        text += R"("})";
    }
    text += R"(],"verification":{"m_count":)" + QByteArray::number(modules) + "}}";
    return text;
}

QByteArray brotli(const QByteArray& input)
{
    // In and out: the capacity of `out` going in, the compressed length coming back.
    size_t size = BrotliEncoderMaxCompressedSize(static_cast<size_t>(input.size()));
    QByteArray out(static_cast<int>(size), Qt::Uninitialized);
    if (!BrotliEncoderCompress(5, 22, BROTLI_MODE_TEXT, static_cast<size_t>(input.size()),
                               reinterpret_cast<const uint8_t*>(input.constData()), &size,
                               reinterpret_cast<uint8_t*>(out.data()))) {
        std::abort();
    }
    // Cuts off the uninitialized tail, which would otherwise be encrypted as part of the body.
    out.resize(static_cast<int>(size));
    return out;
}

const Fixture& fixture()
{
    // Built once, on the first call; later calls return the same object, so both benchmarks work
    // on identical bytes.
    static const Fixture f = [] {
        Fixture made;
        const QByteArray json = makeDocument(100000);
        made.documentBytes = json.size();
        if (!aesCbcEncrypt(brotli(json), platform().cipherKey(), platform().cipherIv(),
                           made.body)) {
            std::abort();
        }
        // The key pair is new in every run, so the public key has to reach the policy below from
        // this same signer.
        CryptoPP::AutoSeededRandomPool rng;
        QByteArray secret(32, '\0');
        rng.GenerateBlock(reinterpret_cast<CryptoPP::byte*>(secret.data()), 32);
        CryptoPP::ed25519Signer signer(reinterpret_cast<const CryptoPP::byte*>(secret.constData()));
        const auto& key = static_cast<const CryptoPP::ed25519PrivateKey&>(signer.GetPrivateKey());
        // The digest and size cover the encrypted body, so the statement can only be made after
        // aesCbcEncrypt. Kind, project and ver have to agree with the expectation in
        // BM_VerifySignedPayload.
        const QByteArray statement =
            QJsonDocument(QJsonObject{{QStringLiteral("kind"), QStringLiteral("full")},
                                      {QStringLiteral("project"), QStringLiteral("60")},
                                      {QStringLiteral("ver"), QStringLiteral("7")},
                                      {QStringLiteral("sha256"),
                                       QString::fromLatin1(KStatementCheck::sha256Hex(made.body))},
                                      {QStringLiteral("size"), made.body.size()},
                                      {QStringLiteral("signed"), static_cast<double>(kNow)},
                                      {QStringLiteral("expires"), 0}})
                .toJson(QJsonDocument::Compact);
        QByteArray signature(64, '\0');
        // Ed25519 signing is deterministic and draws no random numbers, hence NullRNG.
        signer.SignMessage(CryptoPP::NullRNG(),
                           reinterpret_cast<const CryptoPP::byte*>(statement.constData()),
                           static_cast<size_t>(statement.size()),
                           reinterpret_cast<CryptoPP::byte*>(signature.data()));
        // Carries the very bytes that were signed, and names the key under which the policy holds
        // the public half.
        made.envelopes.append(
            QJsonObject{{QStringLiteral("key"), QStringLiteral("bench")},
                        {QStringLiteral("statement"), QString::fromLatin1(statement.toBase64())},
                        {QStringLiteral("signature"), QString::fromLatin1(signature.toBase64())}});
        made.policy.enabled = true;
        // QByteArray copies the 32 bytes, so the policy outlives the signer.
        made.policy.keys.insert(
            QStringLiteral("bench"),
            QByteArray(reinterpret_cast<const char*>(key.GetPublicKeyBytePtr()), 32));
        return made;
    }();
    return f;
}

void BM_VerifySignedPayload(benchmark::State& state)
{
    const Fixture& f = fixture();
    // Filled before the loop, so only the check itself is timed.
    KStatementExpectation expected;
    expected.kind = KSignedStatement::Full;
    expected.projectId = 60;
    expected.version = 7;
    expected.storedVersion = 6;
    expected.nowMs = kNow;
    expected.body = f.body;
    for (auto _ : state) {
        const KStatementVerdict verdict = KStatementCheck::check(f.policy, expected, f.envelopes);
        // A refusal may end early and look fast; the error keeps such a run out of the ratio.
        if (!verdict.accepted) {
            state.SkipWithError("the statement was refused");
            break;
        }
        benchmark::DoNotOptimize(verdict);
    }
}

void BM_DecodeConfigData(benchmark::State& state)
{
    const Fixture& f = fixture();
    for (auto _ : state) {
        // A fresh response for each pass, so no pass starts with the result of the one before; its
        // construction and destruction count as decoding time.
        KPellixConfigResponse response;
        decodeConfigData(f.body, response);
        if (response.kind != 0) {
            state.SkipWithError("decodeConfigData failed");
            break;
        }
        benchmark::DoNotOptimize(response.data);
    }
}

// Both need the same time unit, because the ratio divides the reported numbers as they are.
BENCHMARK(BM_VerifySignedPayload)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_DecodeConfigData)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Prints the usual console table and also keeps each benchmark's time per iteration, which main
// needs for the ratio.
class RecordingReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            // Skips aggregates such as mean or median, and failed runs. With repetitions the last
            // one stays in the map.
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                const std::string name = run.benchmark_name();
                // MinTime adds a suffix to the name, as in "BM_DecodeConfigData/min_time:2.000";
                // cutting at the slash leaves the plain name main looks up.
                realMs[name.substr(0, name.find('/'))] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> realMs;
};

}  // namespace

int main(int argc, char** argv)
{
    // Builds the fixture before any benchmark starts, so encoding and signing never fall into a
    // measured run.
    const Fixture& f = fixture();
    std::printf("100000 modules: document %d bytes, body %d bytes\n", f.documentBytes,
                f.body.size());
    benchmark::Initialize(&argc, argv);
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto& t = reporter.realMs;
    // Either entry is absent when a filter left that benchmark out or it failed; then no ratio is
    // printed.
    if (t.count("BM_VerifySignedPayload") && t.count("BM_DecodeConfigData")) {
        // For example, 1.5 ms against 60 ms prints 2.50 %. The goal is only shown: the exit status
        // doesn't depend on it.
        std::printf("verification / decodeConfigData = %.2f %% (goal <= 5 %%)\n",
                    100.0 * t.at("BM_VerifySignedPayload") / t.at("BM_DecodeConfigData"));
    }
    return 0;
}
