// Test side of the service protocol: starts kpellix-server as a real process on
// 127.0.0.1, sends requests with cpp-httplib's client, and decodes payloads with its
// own cipher and Brotli code (deliberately independent of the server and the client).
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>

#include <memory>

#include "kserverprocess.h"

namespace servertest {

struct Reply
{
    bool answered = false;  // false: no HTTP answer at all (connection closed, refused)
    int status = 0;
    QMap<QString, QString> headers;  // names in lower case
    QByteArray body;
    QJsonObject json() const;
    QString header(const QString& name) const { return headers.value(name.toLower()); }
};

// The tests' one server launcher: start(dataDir, extra) runs the binary with
// --data dir --port 0 --admin-port 0 plus `extra`.
using ServerProcess = KServerProcess;

QString serverBinary();
QString sampleDir();
// Copies the sample project folders (x.json files only) into `target`.
bool copySample(const QString& target);
QByteArray sampleSource(int version);

QByteArray cipherKey();
QByteArray cipherIv();
QByteArray skv();

// Common client headers and query for the probe / ids requests.
QMap<QString, QString> clientHeaders();
QString probePath(qint64 projectId, qint64 version, const QByteArray& skvValue = skv());
QString idsPath(qint64 projectId, qint64 version, const QByteArray& skvValue = skv());

Reply get(int port, const QString& pathAndQuery, const QMap<QString, QString>& headers = {});
Reply post(int port, const QString& pathAndQuery, const QByteArray& body,
           const QMap<QString, QString>& headers = {},
           const QString& contentType = QStringLiteral("application/octet-stream"));
Reply del(int port, const QString& path);
// A full URL of this server reduced to its path (the tests always talk to 127.0.0.1).
QString pathOf(const QString& url);

QByteArray encrypt(const QByteArray& plain, const QByteArray& key = cipherKey());
QByteArray idsBody(const QJsonObject& filters);
// AES-CBC then Brotli then JSON; false with the failing stage in `stage`.
bool decodePayload(const QByteArray& body, QJsonObject& document, QString& stage);
// The other way: compact JSON, Brotli, AES-CBC (a payload as a service hands it out).
QByteArray encodePayload(const QJsonObject& document);
// `kpellix-server export --data DATA --out OUT --base-url URL [extra...]`, run to its end.
bool exportTree(const QString& dataDir, const QString& outDir, const QString& baseUrl,
                const QStringList& extraArgs = QStringList());
QByteArray md5Hex(const QByteArray& data);

// A plain TCP connection to 127.0.0.1, written and read by hand (slow heads, half-sent
// bodies, many idle streams).
class RawConnection
{
public:
    // NoWait: send() gives up at once when the socket takes no more data.
    enum class SendMode
    {
        Wait,
        NoWait
    };
    explicit RawConnection(int port, SendMode mode = SendMode::Wait);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool isOpen() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    // False once the peer stopped taking data (closed or reset).
    bool send(const QByteArray& data);
    // Reads what is there (waiting up to `waitMs` for something); false once the peer
    // closed (or reset) the connection.
    bool readSome(int waitMs);
    // Reads until `text` was received or `waitMs` passed; whether it was received.
    bool readUntil(const QByteArray& text, int waitMs);
    const QByteArray& received() const { return m_received; }

private:
    int m_fd = -1;
    SendMode m_mode;
    QByteArray m_received;
};

// One push-stream subscriber on a thread of its own, reading until destroyed.
class StreamReader
{
public:
    StreamReader(int port, const QString& path, qint64 lastEventId = 0);
    ~StreamReader();
    QByteArray text();
    // The "pellix" events received so far: (SSE id, envelope JSON).
    QList<QPair<qint64, QJsonObject>> events();
    // The announced (project, version) of each event, in order.
    QList<QPair<qint64, qint64>> versions();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// A run of the kpellix-server binary to its end (exit code -1 when it did not end
// normally within 20 s).
struct ToolRun
{
    int exitCode = -1;
    QString out;
    QString err;
};
ToolRun runTool(const QStringList& arguments);

// Admin helpers (assert-free; callers check the result).
bool armFault(int adminPort, const QJsonObject& fault);
qint64 adminPublish(int adminPort, qint64 projectId, const QByteArray& source);

}  // namespace servertest
