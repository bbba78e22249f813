// The payload codec: AES-CBC (PKCS #7 padding) for configuration downloads and the ids
// request body, streaming Brotli decompression (large-window format accepted), and the
// decoding of a downloaded configuration body into its JSON document.
// Pure functions, any thread; nothing is logged (the inputs include the cipher key).
#pragma once

#include "settings/ksettings.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

struct KPellixConfigResponse;

// Decrypts `in` with the Latin-1 bytes of `key` (all of them: 16 give AES-128) and the
// first 16 bytes of `iv`, and appends the plaintext to `out`. On any cipher failure
// (key length, IV shorter than a block, input not a whole number of blocks, bad padding)
// `out` is left as it was. True exactly when `out` is not empty afterwards.
bool aesCbcDecrypt(const QByteArray& in, const QString& key, const QString& iv, QByteArray& out);
// Encrypts likewise (PKCS #7 padding added) and appends the ciphertext to `out`.
bool aesCbcEncrypt(const QByteArray& in, const QString& key, const QString& iv, QByteArray& out);

// Appends the decompressed bytes of the Brotli stream `in` to `out`, in 1 MiB steps.
// True only for a complete stream; after a failure the bytes produced so far stay in
// `out`. Empty input fails.
bool brotliDecompress(const QByteArray& in, QByteArray& out);

// Decrypts (with the platform key and IV), decompresses and parses `body`; sets either
// `response.data` or the error pair (BodyCorrupted with one of five messages).
// Decompression stops as soon as the document would grow past `maxDocumentBytes`
// ("config data exceeds the size limit of N bytes"), so a small payload that inflates
// to gigabytes never takes more than that bound.
void decodeConfigData(const QByteArray& body, KPellixConfigResponse& response,
                      qint64 maxDocumentBytes = kDefaultMaxDocumentBytes);
