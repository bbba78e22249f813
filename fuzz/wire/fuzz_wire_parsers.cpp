// Feeds outside bytes to the reply parsers: the probe and ids replies (with header
// values taken from the input), the etag check and the configuration payload decoder,
// both on the raw bytes and on the bytes encrypted with the client key, so that the
// decompression and JSON stages see arbitrary input too.
#include "common/kfuzzlogsink.h"
#include "protocol/kpayloadcodec.h"
#include "protocol/kplatform.h"
#include "protocol/kresponseparser.h"
#include "protocol/kresponses.h"

#include <QByteArray>
#include <QVariantMap>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kfuzz::dropHostLogLines();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const int selector = data[0] % 5;
    const QByteArray input(reinterpret_cast<const char*>(data + 1), int(size - 1));

    // Headers from the input: the first line gives the values of the headers the parsers
    // read, the rest is the body.
    const int newline = input.indexOf('\n');
    const QByteArray headerValue = newline >= 0 ? input.left(newline) : QByteArray();
    const QByteArray body = newline >= 0 ? input.mid(newline + 1) : input;
    QVariantMap headers;
    headers.insert(QStringLiteral("Trace-Id"), QString::fromUtf8(headerValue));
    headers.insert(QStringLiteral("X-Retry-After"), QString::fromUtf8(headerValue));
    headers.insert(QStringLiteral("ETag"), QString::fromUtf8(headerValue));

    switch (selector) {
        case 0:
            parseProbeResponse(headers, body);
            break;
        case 1:
            parseIdsResponse(headers, body);
            break;
        case 2:
            parseConfigResponse(headers, body);
            break;
        case 3: {
            KPellixConfigResponse response;
            decodeConfigData(input, response);
            break;
        }
        case 4: {
            QByteArray encrypted;
            if (aesCbcEncrypt(input, platform().cipherKey(), platform().cipherIv(), encrypted)) {
                KPellixConfigResponse response;
                decodeConfigData(encrypted, response);
            }
            break;
        }
    }
    return 0;
}
