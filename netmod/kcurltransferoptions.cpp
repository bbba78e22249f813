#include "kcurltransferoptions.h"

#include <khost/hostruntime.h>

KCurlTransferOptions KCurlTransferOptions::fromHostConfig()
{
    // The settings of the runtime open in this process, through its narrow any-thread
    // accessor: the module runs inside a host that owns the runtime and never holds it.
    const khost::HostConfig config = khost::HostRuntime::currentConfig();
    KCurlTransferOptions options;
    options.caFile = config.caFile;
    options.proxy = config.proxy;
    if (config.connectTimeoutMs > 0) {
        options.connectTimeoutMs = config.connectTimeoutMs;
    }
    if (config.timeoutMs > 0) {
        options.timeoutMs = config.timeoutMs;
    }
    if (config.maxReplyBytes > 0) {
        options.maxReplyBytes = config.maxReplyBytes;
    }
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
