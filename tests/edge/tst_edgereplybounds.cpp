// Replies and decoded documents are bounded: a reply of gigabytes (chunked or with its
// Content-Length) and a small Brotli payload that inflates to gigabytes end the download
// with an error, while the real host process stays within the bound plus its usual size;
// a reply and a document exactly at their bounds are still stored.
#include "kedgeserver.h"
#include "kedgesupport.h"
#include "kmultiprocessfixture.h"

#include "protocol/kpayloadcodec.h"
#include "protocol/kplatform.h"

#include <httplib.h>

#include <brotli/encode.h>

#include <QElapsedTimer>
#include <QtTest>

#include <memory>

namespace {

constexpr qint64 kMiB = 1024 * 1024;
constexpr qint64 kDefaultBound = 256 * kMiB;
// What kpellix-host takes besides the reply or document: Qt, the library, the store.
// In the sanitizer builds a growing buffer briefly exists twice (their allocators copy
// on realloc where glibc's remaps the pages), and their bookkeeping adds to the usual
// size; under AddressSanitizer the host runs without the quarantine of freed blocks,
// which would otherwise keep every outgrown buffer resident.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr qint64 kUsualHostBytes = 200 * kMiB;
constexpr qint64 kGrowthCopies = 2;
#else
constexpr qint64 kUsualHostBytes = 140 * kMiB;
constexpr qint64 kGrowthCopies = 1;
#endif
// The bound on the host's peak with a 3 GiB reply at the default reply bound.
constexpr qint64 kHugeReplyPeak =
    kGrowthCopies == 1 ? 400 * 1000 * 1000 : kGrowthCopies * kDefaultBound + kUsualHostBytes;

// Brotli of `zeros` zero bytes, compressed as a stream (the input is never held whole).
QByteArray brotliOfZeros(qint64 zeros)
{
    BrotliEncoderState* state = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
    BrotliEncoderSetParameter(state, BROTLI_PARAM_QUALITY, 5);
    BrotliEncoderSetParameter(state, BROTLI_PARAM_LGWIN, 24);
    const QByteArray block(int(4 * kMiB), '\0');
    QByteArray out;
    uint8_t buffer[1 << 16];
    qint64 left = zeros;
    bool finished = false;
    while (!finished) {
        const size_t feed = size_t(qMin<qint64>(left, block.size()));
        size_t availableIn = feed;
        const uint8_t* nextIn = reinterpret_cast<const uint8_t*>(block.constData());
        const BrotliEncoderOperation op =
            left - qint64(feed) == 0 ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS;
        do {
            size_t availableOut = sizeof(buffer);
            uint8_t* nextOut = buffer;
            if (!BrotliEncoderCompressStream(state, op, &availableIn, &nextIn, &availableOut,
                                             &nextOut, nullptr)) {
                BrotliEncoderDestroyInstance(state);
                return QByteArray();
            }
            out.append(reinterpret_cast<const char*>(buffer), int(sizeof(buffer) - availableOut));
        } while (availableIn > 0 || BrotliEncoderHasMoreOutput(state));
        left -= qint64(feed);
        finished = op == BROTLI_OPERATION_FINISH && BrotliEncoderIsFinished(state);
    }
    BrotliEncoderDestroyInstance(state);
    return out;
}

}  // namespace

class tst_EdgeReplyBounds : public QObject
{
    Q_OBJECT
private slots:
    void cleanup();
    void hugeReplyIsAborted_data();
    void hugeReplyIsAborted();
    void brotliBombStopsAtTheBound_data();
    void brotliBombStopsAtTheBound();
    void repliesAndDocumentsAtTheBounds_data();
    void repliesAndDocumentsAtTheBounds();

private:
    // Runs a host on a fresh home against `serverUrl` until its first download ended;
    // answers that download's event fields and the host's peak resident size.
    bool runUntilDownloadEnded(const QString& serverUrl, const QVariantMap& network,
                               QJsonObject& download, qint64& peakBytes);

    std::unique_ptr<QTemporaryDir> m_home;
    std::unique_ptr<KHostProcess> m_host;
};

void tst_EdgeReplyBounds::cleanup()
{
    m_host.reset();
    m_home.reset();
}

bool tst_EdgeReplyBounds::runUntilDownloadEnded(const QString& serverUrl,
                                                const QVariantMap& network, QJsonObject& download,
                                                qint64& peakBytes)
{
    m_host.reset();
    m_home = std::make_unique<QTemporaryDir>();
    if (!m_home->isValid() || !kedge::initHome(m_home->path(), serverUrl, 3600) ||
        (!network.isEmpty() && !kedge::setNetwork(m_home->path(), network))) {
        qWarning("could not prepare the host home");
        return false;
    }
    m_host = std::make_unique<KHostProcess>(
        m_home->path(), QStringLiteral("A"),
        QStringList{QStringLiteral("--run-for"), QStringLiteral("120")});
#if defined(__SANITIZE_ADDRESS__)
    const QByteArray asanOptions = qgetenv("ASAN_OPTIONS");
    qputenv("ASAN_OPTIONS",
            asanOptions + (asanOptions.isEmpty() ? "" : ":") + "quarantine_size_mb=0");
#endif
    const bool started = m_host->start();
#if defined(__SANITIZE_ADDRESS__)
    qputenv("ASAN_OPTIONS", asanOptions);
#endif
    if (!started) {
        return false;
    }
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 60000 && m_host->isRunning() &&
           m_host->count(QStringLiteral("workflow ended")) == 0) {
        QTest::qWait(50);
    }
    // Read while the process still runs: the peak of the whole download.
    peakBytes = kedge::peakResidentBytes(m_host->pid());
    const QList<QJsonObject> downloads =
        kedge::events(m_home->path(), QStringLiteral("kpellix_configdownload"));
    m_host->stop();
    qInfo("host peak resident size: %lld MiB", peakBytes / (1024 * 1024));
    if (downloads.isEmpty()) {
        qWarning("no download ended; host output:\n%s", qPrintable(m_host->allText()));
        return false;
    }
    download = downloads.first();
    return true;
}

void tst_EdgeReplyBounds::hugeReplyIsAborted_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("how");
    QTest::newRow("chunked 3 GiB")
        << int(KEdgeServer::Download::Chunked) << QStringLiteral("while streaming");
    QTest::newRow("3 GiB with Content-Length")
        << int(KEdgeServer::Download::WithLength) << QStringLiteral("by its Content-Length");
}

void tst_EdgeReplyBounds::hugeReplyIsAborted()
{
    QFETCH(int, kind);
    QFETCH(QString, how);
    KEdgeServer server;
    server.setDownload(KEdgeServer::Download(kind), 3 * 1024 * kMiB);
    QVERIFY(server.start());

    QJsonObject download;
    qint64 peak = 0;
    QVERIFY(runUntilDownloadEnded(server.baseUrl(), {}, download, peak));
    QCOMPARE(server.downloads(), 1);
    QCOMPARE(download.value(QStringLiteral("error")).toString(), QStringLiteral("NetworkError"));
    QCOMPARE(download.value(QStringLiteral("error_detail")).toString(),
             QString::number(63));  // CURLE_FILESIZE_EXCEEDED
    const QString log = kedge::libraryLog(m_home->path());
    QVERIFY2(log.contains(QStringLiteral("exceeds network.maxReplyBytes (%1 bytes) %2")
                              .arg(kDefaultBound)
                              .arg(how)),
             qPrintable(log.right(3000)));
    qInfo("download bytes the server sent: %lld MiB", server.bytesSent() / kMiB);
    // The transfer stopped at the bound, not at the end of the reply.
    QVERIFY2(server.bytesSent() < kDefaultBound + 64 * kMiB,
             qPrintable(QString::number(server.bytesSent())));
    QVERIFY2(peak > 0 && peak < kHugeReplyPeak, qPrintable(QString::number(peak)));
    // Nothing of the configuration was stored.
    QCOMPARE(kmp::storedVersion(m_home->path()), QString());
}

void tst_EdgeReplyBounds::brotliBombStopsAtTheBound_data()
{
    QTest::addColumn<qint64>("bound");
    QTest::addColumn<bool>("inHostJson");
    QTest::newRow("default bound") << kDefaultBound << false;
    QTest::newRow("64 MiB from host.json") << 64 * kMiB << true;
}

void tst_EdgeReplyBounds::brotliBombStopsAtTheBound()
{
    QFETCH(qint64, bound);
    QFETCH(bool, inHostJson);
    // 4 GiB of zeros: a few kilobytes on the wire.
    static const QByteArray compressed = brotliOfZeros(4 * 1024 * kMiB);
    QVERIFY(!compressed.isEmpty());
    QVERIFY2(compressed.size() < 4 * kMiB, qPrintable(QString::number(compressed.size())));
    QByteArray body;
    QVERIFY(aesCbcEncrypt(compressed, platform().cipherKey(), platform().cipherIv(), body));

    KEdgeServer server;
    server.setDownload(KEdgeServer::Download::Fixed, 0, body);
    QVERIFY(server.start());
    QVariantMap network;
    if (inHostJson) {
        network.insert(QStringLiteral("maxDocumentBytes"), bound);
    }
    QJsonObject download;
    qint64 peak = 0;
    QVERIFY(runUntilDownloadEnded(server.baseUrl(), network, download, peak));
    QCOMPARE(download.value(QStringLiteral("error")).toString(), QStringLiteral("BodyCorrupted"));
    QCOMPARE(download.value(QStringLiteral("error_detail")).toString(),
             QStringLiteral("config data exceeds the size limit of %1 bytes").arg(bound));
    QVERIFY2(peak > 0 && peak < kGrowthCopies * bound + kUsualHostBytes,
             qPrintable(QString::number(peak)));
    QCOMPARE(kmp::storedVersion(m_home->path()), QString());
}

void tst_EdgeReplyBounds::repliesAndDocumentsAtTheBounds_data()
{
    QTest::addColumn<int>("replySlack");     // maxReplyBytes - reply size
    QTest::addColumn<int>("documentSlack");  // maxDocumentBytes - document size
    QTest::addColumn<QString>("error");
    QTest::newRow("both exactly at their bounds") << 0 << 0 << QStringLiteral("NoError");
    QTest::newRow("reply one byte over") << -1 << 0 << QStringLiteral("NetworkError");
    QTest::newRow("document one byte over") << 0 << -1 << QStringLiteral("BodyCorrupted");
}

void tst_EdgeReplyBounds::repliesAndDocumentsAtTheBounds()
{
    QFETCH(int, replySlack);
    QFETCH(int, documentSlack);
    QFETCH(QString, error);
    KServerProcess server;
    QVERIFY(server.addSampleVersions(60, {1}));
    QVERIFY(server.start());
    // The sizes of the very payload the host will download.
    httplib::Client client("127.0.0.1", server.port());
    const auto reply = client.Get("/download/60/full/1");
    QVERIFY(reply && reply->status == 200);
    const QByteArray payload = QByteArray::fromStdString(reply->body);
    QByteArray compressed;
    QByteArray document;
    QVERIFY(aesCbcDecrypt(payload, platform().cipherKey(), platform().cipherIv(), compressed));
    QVERIFY(brotliDecompress(compressed, document));

    const QVariantMap network{
        {QStringLiteral("maxReplyBytes"), payload.size() + replySlack},
        {QStringLiteral("maxDocumentBytes"), document.size() + documentSlack}};
    QJsonObject download;
    qint64 peak = 0;
    QVERIFY(runUntilDownloadEnded(server.baseUrl(), network, download, peak));
    QCOMPARE(download.value(QStringLiteral("error")).toString(), error);
    if (error == QLatin1String("NoError")) {
        QCOMPARE(kmp::storedVersion(m_home->path()), QStringLiteral("1"));
    } else {
        QCOMPARE(kmp::storedVersion(m_home->path()), QString());
    }
    if (documentSlack < 0) {
        QCOMPARE(download.value(QStringLiteral("error_detail")).toString(),
                 QStringLiteral("config data exceeds the size limit of %1 bytes")
                     .arg(document.size() - 1));
    }
}

QTEST_GUILESS_MAIN(tst_EdgeReplyBounds)
#include "tst_edgereplybounds.moc"
