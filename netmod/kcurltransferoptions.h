// The transport settings every libcurl transfer of the host shares (the network module's
// requests and kpellix-host's push stream): TLS verification with the host's extra CA
// file, the proxy, http/https only (on redirects too), the connect time-out. Read from
// the host's network settings; applied to an easy handle on the thread that sets it up.
#pragma once

#include <QString>

#include <curl/curl.h>

struct KCurlTransferOptions
{
    QString caFile;
    QString proxy;
    long connectTimeoutMs = 10000;
    long timeoutMs = 60000;
    qint64 maxReplyBytes = 256ll * 1024 * 1024;

    // The host's network settings (runlib::networkSettings()).
    static KCurlTransferOptions fromHostConfig();

    // Sets protocols, redirects, TLS verification, CA file, proxy and the connect
    // time-out. The total time-out and the reply bound are the caller's: a push stream
    // has neither. libcurl copies the strings it is given.
    void applyTransport(CURL* easy) const;
};
