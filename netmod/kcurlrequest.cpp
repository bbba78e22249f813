#include "kcurlrequest.h"

#include <QUrlQuery>

namespace {

// Network access operation numbers as the library hands them over.
enum Operation
{
    Head = 1,
    Get = 2,
    Put = 3,
    Post = 4,
    Delete = 5
};

bool hasLineBreak(const QByteArray& text)
{
    return text.contains('\r') || text.contains('\n') || text.contains('\0');
}

bool hasHeader(const QVariantMap& headers, const QString& name)
{
    for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
        if (it.key().compare(name, Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

KCurlRequest::~KCurlRequest()
{
    if (m_easy) {
        curl_easy_cleanup(m_easy);
    }
    if (m_headerList) {
        curl_slist_free_all(m_headerList);
    }
}

void KCurlRequest::setOperation(int operation)
{
    m_operation = operation;
}

void KCurlRequest::setUrl(const QUrl& url)
{
    m_url = url;
}

void KCurlRequest::setHeaders(const QVariantMap& headers)
{
    m_headers = headers;
}

void KCurlRequest::setParameters(const QVariantMap& parameters)
{
    m_parameters = parameters;
}

void KCurlRequest::setBody(const QByteArray& body, const QString& contentType)
{
    m_body = body;
    m_contentType = contentType;
}

QByteArray KCurlRequest::effectiveUrl() const
{
    // The fragment never travels; the parameters join whatever query the URL has.
    QByteArray url = m_url.toEncoded(QUrl::RemoveQuery | QUrl::RemoveFragment);
    QByteArray query = m_url.query(QUrl::FullyEncoded).toLatin1();
    for (auto it = m_parameters.cbegin(); it != m_parameters.cend(); ++it) {
        if (!query.isEmpty()) {
            query += '&';
        }
        query += QUrl::toPercentEncoding(it.key());
        query += '=';
        query += QUrl::toPercentEncoding(it.value().toString());
    }
    if (!query.isEmpty() || m_url.hasQuery()) {
        url += '?';
        url += query;
    }
    return url;
}

bool KCurlRequest::prepare(qint64 id, const KCurlTransferOptions& options)
{
    m_id = id;
    m_easy = curl_easy_init();
    if (!m_easy) {
        m_setupError = CURLE_FAILED_INIT;
        return false;
    }
    m_urlBytes = effectiveUrl();
    curl_easy_setopt(m_easy, CURLOPT_PRIVATE, static_cast<void*>(this));
    curl_easy_setopt(m_easy, CURLOPT_NOSIGNAL, 1L);
    if (curl_easy_setopt(m_easy, CURLOPT_URL, m_urlBytes.constData()) != CURLE_OK) {
        m_setupError = CURLE_URL_MALFORMAT;
        return false;
    }

    // Download URLs come from server replies: nothing but http(s), on redirects too.
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(m_easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(m_easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(m_easy, CURLOPT_PROTOCOLS, long(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    curl_easy_setopt(m_easy, CURLOPT_REDIR_PROTOCOLS, long(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    curl_easy_setopt(m_easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(m_easy, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(m_easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(m_easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.caFile.isEmpty()) {
        // CAINFO replaces the bundle file; the system certificate directory (CAPATH,
        // /etc/ssl/certs in Debian's libcurl) stays in effect, so the configured file
        // adds trust for the usual OpenSSL build rather than removing it.
        m_caFile = options.caFile.toLocal8Bit();
        curl_easy_setopt(m_easy, CURLOPT_CAINFO, m_caFile.constData());
    }
    if (!options.proxy.isEmpty()) {
        // Credentials, when present, travel inside the proxy URL; libcurl applies them.
        // Without a configured proxy libcurl honours http_proxy/https_proxy/no_proxy.
        m_proxy = options.proxy.toUtf8();
        curl_easy_setopt(m_easy, CURLOPT_PROXY, m_proxy.constData());
    }
    curl_easy_setopt(m_easy, CURLOPT_CONNECTTIMEOUT_MS, options.connectTimeoutMs);
    curl_easy_setopt(m_easy, CURLOPT_TIMEOUT_MS, options.timeoutMs);
    // No Accept-Encoding: the body is handed over exactly as the server sent it.

    switch (m_operation) {
        case Get:
            curl_easy_setopt(m_easy, CURLOPT_HTTPGET, 1L);
            break;
        case Head:
            curl_easy_setopt(m_easy, CURLOPT_NOBODY, 1L);
            break;
        case Post:
        case Put:
            curl_easy_setopt(m_easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(m_body.size()));
            curl_easy_setopt(m_easy, CURLOPT_COPYPOSTFIELDS, m_body.constData());
            if (m_operation == Put) {
                curl_easy_setopt(m_easy, CURLOPT_CUSTOMREQUEST, "PUT");
            }
            break;
        case Delete:
            curl_easy_setopt(m_easy, CURLOPT_CUSTOMREQUEST, "DELETE");
            break;
        default:
            m_setupError = CURLE_BAD_FUNCTION_ARGUMENT;
            return false;
    }

    for (auto it = m_headers.cbegin(); it != m_headers.cend(); ++it) {
        const QByteArray name = it.key().toUtf8();
        const QByteArray value = it.value().toString().toUtf8();
        // A line break would let a value start a header of its own.
        if (name.isEmpty() || hasLineBreak(name) || name.contains(':') || hasLineBreak(value)) {
            continue;
        }
        // "Name;" is libcurl's way of sending a header with an empty value.
        const QByteArray line = value.isEmpty() ? name + ';' : name + ": " + value;
        m_headerList = curl_slist_append(m_headerList, line.constData());
    }
    if (!m_contentType.isEmpty() && !hasHeader(m_headers, QStringLiteral("Content-Type"))) {
        const QByteArray line = "Content-Type: " + m_contentType.toUtf8();
        if (!hasLineBreak(line)) {
            m_headerList = curl_slist_append(m_headerList, line.constData());
        }
    }
    if (m_operation == Post || m_operation == Put) {
        // No 100-continue round trip for the small bodies sent here.
        m_headerList = curl_slist_append(m_headerList, "Expect:");
    }
    if (m_headerList) {
        curl_easy_setopt(m_easy, CURLOPT_HTTPHEADER, m_headerList);
    }

    curl_easy_setopt(m_easy, CURLOPT_WRITEFUNCTION, &KCurlRequest::writeCallback);
    curl_easy_setopt(m_easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(m_easy, CURLOPT_HEADERFUNCTION, &KCurlRequest::headerCallback);
    curl_easy_setopt(m_easy, CURLOPT_HEADERDATA, this);
    return true;
}

void KCurlRequest::finish(CURLcode result)
{
    m_error = int(result);
    if (!m_easy) {
        return;
    }
    long status = 0;
    if (curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK) {
        m_status = int(status);
    }
    char* ip = nullptr;
    if (curl_easy_getinfo(m_easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip && *ip) {
        m_remoteAddress = QHostAddress(QString::fromLatin1(ip));
    }
}

size_t KCurlRequest::writeCallback(char* data, size_t size, size_t count, void* self)
{
    const size_t bytes = size * count;
    static_cast<KCurlRequest*>(self)->m_replyBody.append(data, int(bytes));
    return bytes;
}

size_t KCurlRequest::headerCallback(char* data, size_t size, size_t count, void* self)
{
    const size_t bytes = size * count;
    static_cast<KCurlRequest*>(self)->addReplyHeaderLine(QByteArray(data, int(bytes)));
    return bytes;
}

void KCurlRequest::addReplyHeaderLine(const QByteArray& line)
{
    const QByteArray trimmed = line.trimmed();
    if (trimmed.startsWith("HTTP/")) {
        // A new response (after a redirect or a 100 Continue): only the last one counts.
        m_replyHeaders.clear();
        m_replyBody.clear();
        return;
    }
    const int colon = trimmed.indexOf(':');
    if (colon <= 0) {
        return;
    }
    const QString name = QString::fromLatin1(trimmed.left(colon).trimmed());
    const QString value = QString::fromUtf8(trimmed.mid(colon + 1).trimmed());
    auto it = m_replyHeaders.find(name);
    if (it == m_replyHeaders.end()) {
        m_replyHeaders.insert(name, value);
    } else {
        // Repeated fields join as one list, the usual HTTP reading.
        it.value() = it.value().toString() + QStringLiteral(", ") + value;
    }
}
