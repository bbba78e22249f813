// One HTTP request of the network module: the settings given through INetworkRequest,
// then, once sent, the libcurl easy handle and the reply being collected. Created and
// filled on the caller's thread; after send() only the manager's I/O thread touches it.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QUrl>
#include <QVariantMap>
#include <QVector>

#include <curl/curl.h>

#include "kcurltransferoptions.h"
#include "protocol/inetworkmanager.h"

class KCurlRequest : public INetworkRequest
{
public:
    KCurlRequest() = default;
    ~KCurlRequest() override;
    KCurlRequest(const KCurlRequest&) = delete;
    KCurlRequest& operator=(const KCurlRequest&) = delete;

    void setOperation(int operation) override;
    void setUrl(const QUrl& url) override;
    void setHeaders(const QVariantMap& headers) override;
    void setParameters(const QVariantMap& parameters) override;
    void setBody(const QByteArray& body, const QString& contentType) override;

    // The URL with the parameters appended to its query, percent-encoded.
    QByteArray effectiveUrl() const;

    // Creates and configures the easy handle. False (with `setupError` set to a curl
    // code) when the request cannot be sent at all; it is then answered with that error.
    bool prepare(qint64 id, const KCurlTransferOptions& options);
    // Reads the outcome from the easy handle after the transfer ended with `result`.
    void finish(CURLcode result);

    qint64 id() const { return m_id; }
    CURL* handle() const { return m_easy; }
    int setupError() const { return m_setupError; }

    // The reply as INetworkReply reads it.
    int statusCode() const { return m_status; }
    int transportError() const { return m_error; }
    const QVariantMap& replyHeaders() const { return m_replyHeaders; }
    const QByteArray& replyBody() const { return m_replyBody; }
    const QHostAddress& remoteAddress() const { return m_remoteAddress; }

private:
    static size_t writeCallback(char* data, size_t size, size_t count, void* self);
    void dropReply();
    // Makes m_replyBody of the parts received.
    void joinReplyParts();
    static size_t headerCallback(char* data, size_t size, size_t count, void* self);
    void addReplyHeaderLine(const QByteArray& line);
    // The URL as a log line may show it: no user info, no query (it holds the client
    // identity), no fragment.
    QString urlForLog() const;

    int m_operation = 2;
    QUrl m_url;
    QVariantMap m_headers;
    QVariantMap m_parameters;
    QByteArray m_body;
    QString m_contentType;

    qint64 m_id = 0;
    CURL* m_easy = nullptr;
    curl_slist* m_headerList = nullptr;
    QByteArray m_urlBytes;
    int m_setupError = 0;
    qint64 m_maxReplyBytes = 0;
    bool m_replyTooLarge = false;
    bool m_outOfMemory = false;  // the body could not grow: the transfer was aborted
    // HTTP/2 and later send header names in lower case; they are delivered in canonical
    // case ("trace-id" as "Trace-Id") so that names read by exact spelling are found.
    bool m_canonicalNames = false;

    int m_status = 0;
    int m_error = 0;
    QVariantMap m_replyHeaders;
    QByteArray m_replyBody;  // whole once finish() ran
    // The body while it arrives, in parts of a few MiB: a QByteArray grown by appends
    // copies itself at each step in Qt 6 (Qt 5 reallocates in place), which would hold
    // a reply at the bound twice at once.
    QVector<QByteArray> m_replyParts;
    qint64 m_replyBytes = 0;
    QHostAddress m_remoteAddress;
};
