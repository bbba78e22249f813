#include "kcurlrequest.h"

#include <new>

#include <applib/kxloggerlite.h>

#include <QUrlQuery>

#include <limits>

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

constexpr qint64 kMaxReplyBody = std::numeric_limits<int>::max() - 64;
constexpr int kReplyPartBytes = 4 * 1024 * 1024;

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

// "x-retry-after" -> "X-Retry-After": upper case at the start and after each '-'.
QString canonicalHeaderName(const QByteArray& name)
{
    QByteArray canonical = name.toLower();
    bool wordStart = true;
    for (char& c : canonical) {
        if (wordStart && c >= 'a' && c <= 'z') {
            c = char(c - 'a' + 'A');
        }
        wordStart = c == '-';
    }
    return QString::fromLatin1(canonical);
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
    // libcurl would guess "http://" for a URL without a scheme and take the first path
    // word for the host: such a URL is never sent.
    if (m_url.isRelative() || m_url.host().isEmpty() ||
        curl_easy_setopt(m_easy, CURLOPT_URL, m_urlBytes.constData()) != CURLE_OK) {
        m_setupError = CURLE_URL_MALFORMAT;
        return false;
    }
    options.applyTransport(m_easy);
    // The reply bound: a declared Content-Length past it fails before the body is read
    // (libcurl), a body that grows past it while streaming fails in writeCallback.
    // A QByteArray holds a little under 2 GiB: larger settings mean "as much as fits".
    m_maxReplyBytes = qBound<qint64>(0, options.maxReplyBytes, kMaxReplyBody);
    curl_easy_setopt(m_easy, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(m_maxReplyBytes));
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
    joinReplyParts();
    if (m_replyTooLarge || result == CURLE_FILESIZE_EXCEEDED) {
        // One error for both ways of noticing it; nothing of the body is handed on.
        m_error = CURLE_FILESIZE_EXCEEDED;
        m_replyBody = QByteArray();
        const QString message =
            QStringLiteral(
                "KCurlRequest::finish, error: reply from %1 exceeds network.maxReplyBytes "
                "(%2 bytes)%3; transfer aborted (error %4)")
                .arg(urlForLog())
                .arg(m_maxReplyBytes)
                .arg(m_replyTooLarge ? QStringLiteral(" while streaming")
                                     : QStringLiteral(" by its Content-Length"))
                .arg(m_error);
        applib::KxLoggerLite::writeWarning(L"netmod", message.toStdWString());
    }
    if (m_outOfMemory) {
        m_error = CURLE_OUT_OF_MEMORY;
        m_replyBody = QByteArray();
        applib::KxLoggerLite::writeWarning(
            L"netmod", QStringLiteral("KCurlRequest::finish, error: out of memory while "
                                      "downloading the reply from %1; transfer aborted (error %2)")
                           .arg(urlForLog())
                           .arg(m_error)
                           .toStdWString());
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
    auto* request = static_cast<KCurlRequest*>(self);
    if (qint64(bytes) > request->m_maxReplyBytes - request->m_replyBytes) {
        // Aborts the transfer at once (a short count is a write error for libcurl).
        request->m_replyTooLarge = true;
        request->dropReply();
        return 0;
    }
    try {
        QVector<QByteArray>& parts = request->m_replyParts;
        // The first part grows as a small reply needs; the others are made at their size.
        if (parts.isEmpty() || parts.constLast().size() >= kReplyPartBytes) {
            parts.append(QByteArray());
            if (parts.size() > 1) {
                parts.last().reserve(int(kReplyPartBytes));
            }
        }
        parts.last().append(data, int(bytes));
        request->m_replyBytes += qint64(bytes);
    } catch (const std::bad_alloc&) {
        // The body does not fit in the memory left: the transfer ends with a write
        // error, the body is dropped, and finish() names the cause.
        request->m_outOfMemory = true;
        request->dropReply();
        return 0;
    }
    return bytes;
}

void KCurlRequest::dropReply()
{
    m_replyParts = QVector<QByteArray>();
    m_replyBytes = 0;
    m_replyBody = QByteArray();
}

void KCurlRequest::joinReplyParts()
{
    if (m_replyParts.size() == 1) {
        m_replyBody = m_replyParts.first();
    } else if (m_replyParts.size() > 1) {
        try {
            // Each part goes once it is copied: the pages of the whole body are touched
            // only as the parts are freed.
            m_replyBody.reserve(int(m_replyBytes));
            for (QByteArray& part : m_replyParts) {
                m_replyBody.append(part);
                part = QByteArray();
            }
        } catch (const std::bad_alloc&) {
            m_outOfMemory = true;
            m_replyBody = QByteArray();
        }
    }
    m_replyParts = QVector<QByteArray>();
    m_replyBytes = 0;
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
        dropReply();
        // "HTTP/1.1 200 OK" keeps the names as sent; "HTTP/2 200", "HTTP/3 200" do not.
        m_canonicalNames = !trimmed.startsWith("HTTP/1.") && !trimmed.startsWith("HTTP/0.");
        return;
    }
    const int colon = trimmed.indexOf(':');
    if (colon <= 0) {
        return;
    }
    const QByteArray rawName = trimmed.left(colon).trimmed();
    const QString name =
        m_canonicalNames ? canonicalHeaderName(rawName) : QString::fromLatin1(rawName);
    const QString value = QString::fromUtf8(trimmed.mid(colon + 1).trimmed());
    auto it = m_replyHeaders.find(name);
    if (it == m_replyHeaders.end()) {
        m_replyHeaders.insert(name, value);
    } else {
        // Repeated fields join as one list, the usual HTTP reading.
        it.value() = it.value().toString() + QStringLiteral(", ") + value;
    }
}

QString KCurlRequest::urlForLog() const
{
    return m_url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
}
