// The host's network settings: what the network module applies to every transfer and
// the bound the library keeps on one decoded configuration document. Both read them
// here, so a host that provides its own runtime provides them in one place.
#pragma once

#include <hostapi/khostexport.h>

#include <QString>

namespace runlib {

/// \brief The host's network settings: CA file, proxy, timeouts and size bounds.
///
/// \code
/// const runlib::NetworkSettings net = runlib::networkSettings();
/// curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, net.connectTimeoutMs);
/// if (!net.caFile.isEmpty())
///     curl_easy_setopt(curl, CURLOPT_CAINFO, net.caFile.toLocal8Bit().constData());
/// \endcode
struct NetworkSettings
{
    QString caFile;  // extra trusted CA file; empty: the system's only
    QString proxy;   // proxy URL (may carry credentials); empty: the environment's
    long connectTimeoutMs = 10000;
    long timeoutMs = 60000;
    qint64 maxReplyBytes = 256ll * 1024 * 1024;
    qint64 maxDocumentBytes = 256ll * 1024 * 1024;
};

// The settings of the open host runtime; the defaults above when none is open.
// Any thread.
KHOST_EXPORT NetworkSettings networkSettings();

}  // namespace runlib
