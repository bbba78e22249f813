#include "kcurltransferoptions.h"

#include <runlib/knetworksettings.h>

KCurlTransferOptions KCurlTransferOptions::fromHostConfig()
{
    // The module runs inside a host and reads what that host provides through the host
    // API, whichever runtime implements it.
    const runlib::NetworkSettings settings = runlib::networkSettings();
    KCurlTransferOptions options;
    options.caFile = settings.caFile;
    options.proxy = settings.proxy;
    options.connectTimeoutMs = settings.connectTimeoutMs;
    options.timeoutMs = settings.timeoutMs;
    options.maxReplyBytes = settings.maxReplyBytes;
    return options;
}

void KCurlTransferOptions::applyTransport(CURL* easy) const
{
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // URLs come from server replies too: nothing but http(s), on redirects as well.
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS, long(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS, long(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caFile.isEmpty()) {
        // CAINFO replaces the bundle file; the system certificate directory (CAPATH,
        // /etc/ssl/certs in Debian's libcurl) stays in effect, so the configured file
        // adds trust for the usual OpenSSL build rather than removing it.
        curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.toLocal8Bit().constData());
    }
    if (!proxy.isEmpty()) {
        // Credentials, when present, travel inside the proxy URL; libcurl applies them.
        // Without a configured proxy libcurl honours http_proxy/https_proxy/no_proxy.
        curl_easy_setopt(easy, CURLOPT_PROXY, proxy.toUtf8().constData());
    }
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs);
}
