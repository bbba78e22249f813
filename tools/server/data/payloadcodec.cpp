/*
 * Encrypts, decrypts, compresses and hashes byte arrays held wholly in memory. The two AES
 * functions differ only in the cipher type they hand to one template, while Brotli drives a
 * streaming encoder until it reports the end. Encryption, decryption and compression gather their
 * output in a local buffer and append it to the caller's array only once everything has succeeded.
 */
#include "data/payloadcodec.h"

#include <QCryptographicHash>

#include <brotli/encode.h>
#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>

#include <string>

namespace kserver {

namespace {

template <typename Mode>
bool runCipher(const QByteArray& in, const QByteArray& key, const QByteArray& iv, QByteArray& out)
{
    // The cipher reads BLOCKSIZE (16) bytes from the iv pointer, so a shorter array would be read
    // past its end. Of a longer one only the first 16 bytes count.
    if (iv.size() < static_cast<int>(CryptoPP::AES::BLOCKSIZE))
        return false;
    try {
        Mode mode;
        // A key length AES does not have throws here and ends as false through the catch below.
        mode.SetKeyWithIV(reinterpret_cast<const CryptoPP::byte*>(key.constData()),
                          static_cast<size_t>(key.size()),
                          reinterpret_cast<const CryptoPP::byte*>(iv.constData()),
                          CryptoPP::AES::BLOCKSIZE);
        std::string result;
        // The argument true pumps all input through within the constructor, so result is complete
        // on the next line. Filter and sink are owned and deleted by the object they are attached
        // to. When decrypting, invalid padding throws.
        CryptoPP::StringSource source(
            reinterpret_cast<const CryptoPP::byte*>(in.constData()), static_cast<size_t>(in.size()),
            true, new CryptoPP::StreamTransformationFilter(mode, new CryptoPP::StringSink(result)));
        out.append(result.data(), static_cast<int>(result.size()));
        return true;
    } catch (const CryptoPP::Exception&) {
        return false;
    }
}

}  // namespace

bool aesCbcEncrypt(const QByteArray& in, const QByteArray& key, const QByteArray& iv,
                   QByteArray& out)
{
    return runCipher<CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption>(in, key, iv, out);
}

bool aesCbcDecrypt(const QByteArray& in, const QByteArray& key, const QByteArray& iv,
                   QByteArray& out)
{
    return runCipher<CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption>(in, key, iv, out);
}

bool brotliCompress(const QByteArray& in, const BrotliOptions& options, QByteArray& out)
{
    BrotliEncoderState* state = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state)
        return false;
    const int maxBits = options.largeWindow ? BROTLI_LARGE_MAX_WINDOW_BITS : BROTLI_MAX_WINDOW_BITS;
    // A windowBits of 30 stays 30 with largeWindow and becomes 24 without it.
    const int bits = qBound(BROTLI_MIN_WINDOW_BITS, options.windowBits, maxBits);
    bool ok = BrotliEncoderSetParameter(state, BROTLI_PARAM_QUALITY,
                                        static_cast<uint32_t>(qBound(0, options.quality, 11))) &&
              BrotliEncoderSetParameter(state, BROTLI_PARAM_LARGE_WINDOW,
                                        options.largeWindow ? 1u : 0u) &&
              BrotliEncoderSetParameter(state, BROTLI_PARAM_LGWIN, static_cast<uint32_t>(bits));
    size_t availableIn = static_cast<size_t>(in.size());
    const uint8_t* nextIn = reinterpret_cast<const uint8_t*>(in.constData());
    QByteArray result;
    uint8_t buffer[65536];
    // All input is offered at once, hence FINISH from the first call; the encoder advances nextIn
    // and availableIn itself. The end is BrotliEncoderIsFinished(), not availableIn reaching 0,
    // because compressed bytes may still be waiting for the next 64 KiB buffer.
    while (ok) {
        size_t availableOut = sizeof(buffer);
        uint8_t* nextOut = buffer;
        if (!BrotliEncoderCompressStream(state, BROTLI_OPERATION_FINISH, &availableIn, &nextIn,
                                         &availableOut, &nextOut, nullptr)) {
            ok = false;
            break;
        }
        result.append(reinterpret_cast<const char*>(buffer),
                      static_cast<int>(sizeof(buffer) - availableOut));
        if (BrotliEncoderIsFinished(state))
            break;
    }
    // The loop leaves by break, not return, so that the encoder state is freed on failure too.
    BrotliEncoderDestroyInstance(state);
    if (ok)
        out.append(result);
    return ok;
}

QByteArray md5Hex(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex();
}

}  // namespace kserver
