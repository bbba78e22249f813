#include "rawdecrypt.h"

#include "protocol/kplatform.h"

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>

namespace benchraw {

std::string rawDecrypt(const QByteArray& body)
{
    const QByteArray key = platform().cipherKey().toLatin1();
    const QByteArray iv = platform().cipherIv().toLatin1();
    CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption decryption;
    decryption.SetKeyWithIV(reinterpret_cast<const CryptoPP::byte*>(key.constData()),
                            static_cast<size_t>(key.size()),
                            reinterpret_cast<const CryptoPP::byte*>(iv.constData()), 16);
    std::string out;
    CryptoPP::StringSource source(
        reinterpret_cast<const CryptoPP::byte*>(body.constData()), static_cast<size_t>(body.size()),
        true, new CryptoPP::StreamTransformationFilter(decryption, new CryptoPP::StringSink(out)));
    return out;
}

}  // namespace benchraw
