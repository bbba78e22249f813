// The raw side's decryption of a payload: Crypto++ AES-CBC with the build's key and IV,
// exactly as an application using the library directly would write it. Shared by the
// codec and chain benchmarks.
#pragma once

#include <QByteArray>

#include <string>

namespace benchraw {

std::string rawDecrypt(const QByteArray& body);

}  // namespace benchraw
