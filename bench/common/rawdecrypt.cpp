/*
 * Turns a payload back into plain bytes in two independent steps, AES-CBC decryption and Brotli
 * decompression, with cipher and decoder state local to each call.
 */
#include "rawdecrypt.h"

#include "protocol/kplatform.h"

#include <brotli/decode.h>
#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>

namespace benchraw {

std::string rawDecrypt(const QByteArray& body)
{
    const QByteArray key = platform().cipherKey().toLatin1();
    const QByteArray iv = platform().cipherIv().toLatin1();
    CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption decryption;
    // The IV is read as 16 bytes whatever its size, so it must hold that many.
    decryption.SetKeyWithIV(reinterpret_cast<const CryptoPP::byte*>(key.constData()),
                            static_cast<size_t>(key.size()),
                            reinterpret_cast<const CryptoPP::byte*>(iv.constData()), 16);
    std::string out;
    // Passing true pumps the whole body inside the constructor, so out is complete afterwards; bad
    // padding throws. The source owns the filter and sink.
    CryptoPP::StringSource source(
        reinterpret_cast<const CryptoPP::byte*>(body.constData()), static_cast<size_t>(body.size()),
        true, new CryptoPP::StreamTransformationFilter(decryption, new CryptoPP::StringSink(out)));
    return out;
}

bool rawBrotli(const char* compressed, size_t size, std::string& out)
{
    BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    // Must precede decoding; otherwise large-window streams are rejected.
    BrotliDecoderSetParameter(decoder, BROTLI_DECODER_PARAM_LARGE_WINDOW, 1u);
    std::string buffer(1 << 20, '\0');
    size_t availableIn = size;
    const uint8_t* nextIn = reinterpret_cast<const uint8_t*>(compressed);
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    // Truncated input ends the loop with NEEDS_MORE_INPUT, so it returns false.
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        size_t availableOut = buffer.size();
        uint8_t* nextOut = reinterpret_cast<uint8_t*>(&buffer[0]);
        result = BrotliDecoderDecompressStream(decoder, &availableIn, &nextIn, &availableOut,
                                               &nextOut, nullptr);
        // With 524,288 bytes left free, 1,048,576 - 524,288 = 524,288 are appended; earlier
        // content of out stays, as does partial output after a failure.
        out.append(buffer.data(), buffer.size() - availableOut);
    }
    BrotliDecoderDestroyInstance(decoder);
    return result == BROTLI_DECODER_RESULT_SUCCESS;
}

}  // namespace benchraw
