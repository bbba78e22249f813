#include "protocol/kpayloadcodec.h"

#include "protocol/kplatform.h"
#include "protocol/krequesterror.h"
#include "protocol/kresponses.h"

#include <brotli/decode.h>
#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>

#include <limits>
#include <memory>
#include <vector>

namespace {

constexpr int kBlockSize = CryptoPP::AES::BLOCKSIZE;
constexpr int kBrotliStep = 1024 * 1024;
// QByteArray holds at most INT_MAX bytes minus its header; stay well below.
constexpr int kMaxByteArraySize = std::numeric_limits<int>::max() - 64;

template <typename Cipher>
bool runCipher(const QByteArray& in, const QString& key, const QString& iv, QByteArray& out,
               int maxOutput)
{
    const QByteArray keyBytes = key.toLatin1();
    const QByteArray ivBytes = iv.toLatin1();
    const int oldSize = out.size();
    if (maxOutput < 0 || oldSize > kMaxByteArraySize - maxOutput) {
        return !out.isEmpty();
    }
    try {
        Cipher cipher;
        // The IV length is passed so that a short IV is refused instead of over-read.
        cipher.SetKeyWithIV(reinterpret_cast<const CryptoPP::byte*>(keyBytes.constData()),
                            static_cast<size_t>(keyBytes.size()),
                            reinterpret_cast<const CryptoPP::byte*>(ivBytes.constData()),
                            static_cast<size_t>(qMin(ivBytes.size(), kBlockSize)));
        // The result goes straight into the output's tail: no intermediate string.
        out.resize(oldSize + maxOutput);
        CryptoPP::ArraySink* sink =
            new CryptoPP::ArraySink(reinterpret_cast<CryptoPP::byte*>(out.data()) + oldSize,
                                    static_cast<size_t>(maxOutput));
        CryptoPP::ArraySource source(reinterpret_cast<const CryptoPP::byte*>(in.constData()),
                                     static_cast<size_t>(in.size()), true,
                                     new CryptoPP::StreamTransformationFilter(cipher, sink));
        out.resize(oldSize + static_cast<int>(sink->TotalPutLength()));
    } catch (const CryptoPP::Exception&) {
        out.resize(oldSize);
    }
    return !out.isEmpty();
}

}  // namespace

bool aesCbcDecrypt(const QByteArray& in, const QString& key, const QString& iv, QByteArray& out)
{
    // The plaintext is never longer than the ciphertext.
    return runCipher<CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption>(in, key, iv, out, in.size());
}

bool aesCbcEncrypt(const QByteArray& in, const QString& key, const QString& iv, QByteArray& out)
{
    // PKCS #7 always adds 1 to 16 bytes.
    const qint64 padded = (static_cast<qint64>(in.size()) / kBlockSize + 1) * kBlockSize;
    const int maxOutput = padded > kMaxByteArraySize ? -1 : static_cast<int>(padded);
    return runCipher<CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption>(in, key, iv, out, maxOutput);
}

namespace {

enum class BrotliOutcome
{
    Complete,
    Failed,
    TooLarge
};

struct BrotliDecoderDeleter
{
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};
using BrotliDecoder = std::unique_ptr<BrotliDecoderState, BrotliDecoderDeleter>;

// A decoder that also reads streams made with the large window; null when it cannot be made.
BrotliDecoder newBrotliDecoder()
{
    BrotliDecoder decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (decoder &&
        !BrotliDecoderSetParameter(decoder.get(), BROTLI_DECODER_PARAM_LARGE_WINDOW, 1u)) {
        decoder.reset();
    }
    return decoder;
}

// Runs a decoder over all of `in`. Before each step `window(room, size)` says where the
// next output goes: a pointer and, in `size`, at most `room` bytes (null when it has no
// room to give). `produced` counts the bytes written. Complete, TooLarge as soon as more
// than `maxOutput` bytes came out, or Failed.
template <typename Window>
BrotliOutcome brotliRun(const QByteArray& in, qint64 maxOutput, qint64& produced, Window&& window)
{
    produced = 0;
    if (in.isEmpty()) {
        return BrotliOutcome::Failed;
    }
    const BrotliDecoder decoder = newBrotliDecoder();
    BrotliDecoderState* state = decoder.get();
    if (!state) {
        return BrotliOutcome::Failed;
    }
    size_t availableIn = static_cast<size_t>(in.size());
    const uint8_t* nextIn = reinterpret_cast<const uint8_t*>(in.constData());
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        const qint64 room = maxOutput + 1 - produced;
        if (room <= 0) {
            return BrotliOutcome::TooLarge;
        }
        size_t size = 0;
        uint8_t* nextOut = window(room, size);
        if (!nextOut) {
            return BrotliOutcome::Failed;
        }
        size_t availableOut = size;
        result = BrotliDecoderDecompressStream(state, &availableIn, &nextIn, &availableOut,
                                               &nextOut, nullptr);
        produced += static_cast<qint64>(size - availableOut);
        if (produced > maxOutput) {
            return BrotliOutcome::TooLarge;
        }
    }
    return result == BROTLI_DECODER_RESULT_SUCCESS ? BrotliOutcome::Complete
                                                   : BrotliOutcome::Failed;
}

// Appends at most `maxOutput` decompressed bytes; one byte more ends it with TooLarge.
BrotliOutcome brotliDecompressBounded(const QByteArray& in, QByteArray& out, qint64 maxOutput)
{
    // The decoder writes straight into the output, one 1 MiB step at a time; the array
    // grows geometrically, so the document is not copied chunk by chunk. The last step
    // before the bound is shortened so that the output never holds more than one byte
    // past it.
    const int start = out.size();
    qint64 produced = 0;
    const BrotliOutcome outcome = brotliRun(
        in, maxOutput, produced, [&out, start, &produced](qint64 room, size_t& size) -> uint8_t* {
            const int used = start + static_cast<int>(produced);
            const int step = static_cast<int>(qMin<qint64>(kBrotliStep, room));
            if (used > kMaxByteArraySize - step) {
                return nullptr;
            }
            out.resize(used + step);
            size = static_cast<size_t>(step);
            return reinterpret_cast<uint8_t*>(out.data()) + used;
        });
    out.resize(start + static_cast<int>(produced));
    return outcome;
}

// The decompressed size of `in`, decoding into a small scratch buffer: Complete with the
// size in `size`, TooLarge as soon as it passes `maxOutput`, or Failed.
BrotliOutcome brotliMeasure(const QByteArray& in, qint64 maxOutput, qint64& size)
{
    std::vector<uint8_t> scratch(64 * 1024);
    return brotliRun(in, maxOutput, size, [&scratch](qint64, size_t& windowSize) {
        windowSize = scratch.size();
        return scratch.data();
    });
}

// brotliDecompressBounded in two passes: the size first, then the bytes straight into an
// array of that size. A document held for long (the config document is kept as the text
// its index reads) then never goes through the copies of a growing array, each of which
// briefly holds the old bytes beside the new ones (realloc moves a heap block by copying).
BrotliOutcome brotliDecompressSized(const QByteArray& in, QByteArray& out, qint64 maxOutput)
{
    qint64 size = 0;
    const BrotliOutcome measured = brotliMeasure(in, maxOutput, size);
    if (measured != BrotliOutcome::Complete) {
        return measured;
    }
    if (size >= kMaxByteArraySize - out.size()) {
        return BrotliOutcome::Failed;
    }
    // Room for the whole stream and the one byte past it the bounded decoder's last step
    // asks for: its steps never grow the array.
    out.reserve(out.size() + static_cast<int>(size) + 1);
    return brotliDecompressBounded(in, out, size);
}

}  // namespace

bool brotliDecompress(const QByteArray& in, QByteArray& out)
{
    return brotliDecompressBounded(in, out, kMaxByteArraySize) == BrotliOutcome::Complete;
}

void decodeConfigData(const QByteArray& body, KPellixConfigResponse& response,
                      qint64 maxDocumentBytes)
{
    if (body.isEmpty()) {
        response.kind = KRequestError::BodyCorrupted;
        response.message = QStringLiteral("config data is empty");
        return;
    }
    KJsonIndex document;
    {
        QByteArray json;
        {
            QByteArray compressed;
            if (!aesCbcDecrypt(body, platform().cipherKey(), platform().cipherIv(), compressed)) {
                response.kind = KRequestError::BodyCorrupted;
                response.message = QStringLiteral("config data decrypt failed");
                return;
            }
            const qint64 bound = qBound(qint64(0), maxDocumentBytes, qint64(kMaxByteArraySize));
            const BrotliOutcome outcome = brotliDecompressSized(compressed, json, bound);
            if (outcome == BrotliOutcome::TooLarge) {
                response.kind = KRequestError::BodyCorrupted;
                response.message =
                    QStringLiteral("config data exceeds the size limit of %1 bytes").arg(bound);
                return;
            }
            if (outcome != BrotliOutcome::Complete) {
                response.kind = KRequestError::BodyCorrupted;
                response.message = QStringLiteral("config data decompressed failed");
                return;
            }
        }  // the compressed bytes go before the parse
        // The text is indexed in place and kept (the index shares it), so the room the
        // decoder's steps left at its end goes first; then no tree of values is built.
        json.squeeze();
        document = KJsonIndex::fromJson(json);
    }  // the compressed bytes and the decoder's copy go before the document is handed over
    if (document.isEmpty()) {
        response.kind = KRequestError::BodyCorrupted;
        response.message = QStringLiteral("config data transfer to json object failed");
        return;
    }
    response.data = std::move(document);
}
