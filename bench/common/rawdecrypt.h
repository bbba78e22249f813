// The raw side's decoding of a payload, exactly as an application using the libraries
// directly would write it: Crypto++ AES-CBC with the build's key and IV, and Brotli's
// ordinary streaming loop. Shared by the codec and chain benchmarks.
#pragma once

#include <QByteArray>

#include <string>

namespace benchraw {

std::string rawDecrypt(const QByteArray& body);

// Brotli (large window) through a fixed 1 MiB buffer appended to a growing string; false
// when the stream is not a whole valid one.
bool rawBrotli(const char* compressed, size_t size, std::string& out);

}  // namespace benchraw
