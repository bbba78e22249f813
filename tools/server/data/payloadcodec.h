// Service-side payload helpers: AES-CBC with PKCS #7 padding, Brotli compression and
// MD5 hex digests. Pure functions, any thread; nothing here logs (inputs hold secrets).
#pragma once

#include <QByteArray>

namespace kserver {

struct BrotliOptions
{
    int quality = 9;      // 0..11
    int windowBits = 22;  // 10..24, up to 30 with largeWindow
    bool largeWindow = false;
};

// Both append to `out`; false (and `out` unchanged) on any cipher failure.
bool aesCbcEncrypt(const QByteArray& in, const QByteArray& key, const QByteArray& iv,
                   QByteArray& out);
bool aesCbcDecrypt(const QByteArray& in, const QByteArray& key, const QByteArray& iv,
                   QByteArray& out);
bool brotliCompress(const QByteArray& in, const BrotliOptions& options, QByteArray& out);
// Lower-case hexadecimal MD5 of `data`.
QByteArray md5Hex(const QByteArray& data);

}  // namespace kserver
