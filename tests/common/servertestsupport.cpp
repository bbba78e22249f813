/*
 * Drives a server under test from outside, through raw sockets, HTTP requests, an event stream and
 * its command line. get(), post() and del() send their headers through toHeaders() and their
 * result through convert(), and the admin helpers build on post(). encodePayload() compresses and
 * then encrypts, and decodePayload() undoes the two steps in reverse order. StreamReader collects
 * bytes on a thread of its own under a mutex, and its parsing methods work on a copy of the text.
 * The server binary and the sample projects are found through environment variables.
 */
#include "servertestsupport.h"

#include <kpellix_servervalues.h>

#include <httplib.h>

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QUrl>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <thread>

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>

namespace servertest {

QJsonObject Reply::json() const
{
    return QJsonDocument::fromJson(body).object();
}

RawConnection::RawConnection(int port, SendMode mode) : m_mode(mode)
{
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(m_fd);
        // From here on send() answers false, and reads wait out their time with nothing received,
        // since poll() ignores a negative descriptor.
        m_fd = -1;
    }
}

RawConnection::~RawConnection()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool RawConnection::send(const QByteArray& data)
{
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test. With NoWait a full socket buffer fails at once; a partial send also
    // counts as failure, although its bytes have gone out.
    const int flags = MSG_NOSIGNAL | (m_mode == SendMode::NoWait ? MSG_DONTWAIT : 0);
    return m_fd >= 0 &&
           ::send(m_fd, data.constData(), static_cast<size_t>(data.size()), flags) == data.size();
}

// Answers whether reading may go on, not whether data came: a quiet wait gives true, while a
// connection closed by the peer or a real socket error gives false.
bool RawConnection::readSome(int waitMs)
{
    pollfd p{m_fd, POLLIN, 0};
    if (poll(&p, 1, waitMs) <= 0)
        return true;
    char buffer[8192];
    const ssize_t n = recv(m_fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n > 0) {
        m_received.append(buffer, static_cast<int>(n));
        return true;
    }
    return n < 0 && (errno == EAGAIN || errno == EINTR);
}

bool RawConnection::readUntil(const QByteArray& text, int waitMs)
{
    QElapsedTimer timer;
    timer.start();
    // Short waits of 50 ms let the total time be checked in between, so the call can overrun
    // waitMs by about one such wait.
    while (!m_received.contains(text) && timer.elapsed() < waitMs) {
        if (!readSome(50))
            break;
    }
    // Searched again after the loop, because the text may have arrived just before the time ran
    // out or the peer closed.
    return m_received.contains(text);
}

QString serverBinary()
{
    return qEnvironmentVariable("KPELLIX_BIN_DIR") + QStringLiteral("/kpellix-server");
}

QString sampleDir()
{
    return qEnvironmentVariable("KPELLIX_SOURCE_DIR") + QStringLiteral("/examples/sample");
}

bool copySample(const QString& target)
{
    const QDir source(sampleDir());
    const QStringList projects = source.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    if (projects.isEmpty())
        return false;
    for (const QString& project : projects) {
        if (!QDir(target).mkpath(project))
            return false;
        const QStringList files =
            QDir(source.filePath(project)).entryList({QStringLiteral("*.json")}, QDir::Files);
        for (const QString& file : files) {
            // QFile::copy() does not overwrite, so the target must not hold these files yet. A
            // failure midway leaves the files copied so far in place.
            if (!QFile::copy(source.filePath(project + QLatin1Char('/') + file),
                             target + QLatin1Char('/') + project + QLatin1Char('/') + file))
                return false;
        }
    }
    return true;
}

QByteArray sampleSource(int version)
{
    QFile file(sampleDir() + QStringLiteral("/60/%1.json").arg(version));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray cipherKey()
{
    return kpellix_service_defaults::kCipherKey;
}
QByteArray cipherIv()
{
    return kpellix_service_defaults::kCipherIv;
}
QByteArray skv()
{
    return kpellix_service_defaults::kSkv;
}

QMap<QString, QString> clientHeaders()
{
    return {{QStringLiteral("Client-Type"), QStringLiteral("zel-pc")},
            {QStringLiteral("Client-Chann"), QStringLiteral("dev")},
            {QStringLiteral("Client-Ver"), QStringLiteral("2.0.0")}};
}

QString probePath(qint64 projectId, qint64 version, const QByteArray& skvValue)
{
    // The skv value must be filled in last. Encoded, it may contain text such as "%2B", and a
    // later arg() call would take the "%2" in it for a placeholder. The encoding itself keeps
    // characters like "+" and "&" from changing the query.
    return QStringLiteral("/api/v4/project/%1/ver?ver=%2&skv=%3&client_type=Win&with_i18n=1")
        .arg(projectId)
        .arg(version)
        .arg(QString::fromLatin1(QUrl::toPercentEncoding(QString::fromLatin1(skvValue))));
}

QString idsPath(qint64 projectId, qint64 version, const QByteArray& skvValue)
{
    return QStringLiteral("/api/v4/project/%1/ids?ver=%2&skv=%3&client_type=Win")
        .arg(projectId)
        .arg(version)
        .arg(QString::fromLatin1(QUrl::toPercentEncoding(QString::fromLatin1(skvValue))));
}

namespace {

Reply convert(const httplib::Result& result)
{
    Reply reply;
    if (!result)
        return reply;
    // Set only when a response came back, so a test can tell an HTTP error status from a request
    // that got no response.
    reply.answered = true;
    reply.status = result->status;
    // Names are stored in lower case, so tests must look them up that way however the server
    // spelled them.
    for (const auto& h : result->headers)
        reply.headers.insert(QString::fromStdString(h.first).toLower(),
                             QString::fromStdString(h.second));
    reply.body = QByteArray(result->body.data(), static_cast<int>(result->body.size()));
    return reply;
}

// Requests to a test server's admin port present its token, unless the caller gives an
// Authorization header of its own (the tests of the token check do).
httplib::Headers toHeaders(int port, const QMap<QString, QString>& headers)
{
    httplib::Headers out;
    for (auto it = headers.begin(); it != headers.end(); ++it)
        out.emplace(it.key().toStdString(), it.value().toStdString());
    const QByteArray token = KServerProcess::adminTokenOfPort(port);
    // The lookup ignores case, so a caller's "authorization" also keeps the token out. A port
    // without a known token gets no header.
    if (!token.isEmpty() && out.count("Authorization") == 0)
        out.emplace("Authorization", "Bearer " + token.toStdString());
    return out;
}

// Runs AES-CBC with the default padding and answers an empty string on failure. The iv must hold
// at least 16 bytes, and the key 16, 24 or 32. Padding is added even to full blocks: 5 bytes
// encrypt to 16, and 16 bytes to 32, so a successful encryption is never empty.
std::string cipherRun(bool encrypting, const QByteArray& in, const QByteArray& key,
                      const QByteArray& iv)
{
    std::string out;
    // A generic lambda, because the encryption and decryption modes are different types with the
    // same calls.
    auto run = [&](auto& mode) {
        mode.SetKeyWithIV(reinterpret_cast<const CryptoPP::byte*>(key.constData()),
                          static_cast<size_t>(key.size()),
                          reinterpret_cast<const CryptoPP::byte*>(iv.constData()), 16);
        // With true as the third argument the constructor pumps all the input through, so the work
        // is done when this statement ends. The source owns the filter and the sink and deletes
        // them.
        CryptoPP::StringSource(
            reinterpret_cast<const CryptoPP::byte*>(in.constData()), static_cast<size_t>(in.size()),
            true, new CryptoPP::StreamTransformationFilter(mode, new CryptoPP::StringSink(out)));
    };
    try {
        if (encrypting) {
            CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption mode;
            run(mode);
        } else {
            CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption mode;
            run(mode);
        }
    } catch (const CryptoPP::Exception&) {
        // Decryption may have written blocks before the padding check threw, and that partial text
        // must not pass for a result.
        out.clear();
    }
    return out;
}

}  // namespace

Reply get(int port, const QString& pathAndQuery, const QMap<QString, QString>& headers)
{
    httplib::Client client("127.0.0.1", port);
    // Allows 20 seconds of silence, enough for a reply that is delayed on purpose yet short enough
    // that a stuck one ends the test.
    client.set_read_timeout(20, 0);
    return convert(client.Get(pathAndQuery.toStdString().c_str(), toHeaders(port, headers)));
}

Reply post(int port, const QString& pathAndQuery, const QByteArray& body,
           const QMap<QString, QString>& headers, const QString& contentType)
{
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(20, 0);
    return convert(client.Post(pathAndQuery.toStdString().c_str(), toHeaders(port, headers),
                               body.constData(), static_cast<size_t>(body.size()),
                               contentType.toStdString().c_str()));
}

Reply del(int port, const QString& path)
{
    httplib::Client client("127.0.0.1", port);
    return convert(client.Delete(path.toStdString().c_str(), toHeaders(port, {})));
}

QString pathOf(const QString& url)
{
    return QUrl(url).path();
}

QByteArray encrypt(const QByteArray& plain, const QByteArray& key)
{
    return QByteArray::fromStdString(cipherRun(true, plain, key, cipherIv()));
}

QByteArray idsBody(const QJsonObject& filters)
{
    return encrypt(QJsonDocument(QJsonObject{{QStringLiteral("filters"), filters}})
                       .toJson(QJsonDocument::Compact));
}

// On failure `stage` names the step that failed, "decrypt", "brotli" or "json", and `document` is
// left as it was. On success `stage` is not touched.
bool decodePayload(const QByteArray& body, QJsonObject& document, QString& stage)
{
    const std::string plain = cipherRun(false, body, cipherKey(), cipherIv());
    // Empty text stands for a cipher failure, so a payload that properly decrypts to nothing is
    // reported as "decrypt" too.
    if (plain.empty()) {
        stage = QStringLiteral("decrypt");
        return false;
    }
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    BrotliDecoderSetParameter(state, BROTLI_DECODER_PARAM_LARGE_WINDOW, 1u);
    size_t availableIn = plain.size();
    const uint8_t* nextIn = reinterpret_cast<const uint8_t*>(plain.data());
    QByteArray json;
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    // Each pass empties at most 65536 bytes, so 150000 bytes of JSON take three passes: 65536,
    // 65536 and 18928. Truncated input ends the loop with a request for more input, which the
    // check below treats as failure.
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        uint8_t buffer[65536];
        size_t availableOut = sizeof(buffer);
        uint8_t* nextOut = buffer;
        result = BrotliDecoderDecompressStream(state, &availableIn, &nextIn, &availableOut,
                                               &nextOut, nullptr);
        json.append(reinterpret_cast<const char*>(buffer),
                    static_cast<int>(sizeof(buffer) - availableOut));
    }
    BrotliDecoderDestroyInstance(state);
    if (result != BROTLI_DECODER_RESULT_SUCCESS) {
        stage = QStringLiteral("brotli");
        return false;
    }
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        stage = QStringLiteral("json");
        return false;
    }
    document = doc.object();
    return true;
}

QByteArray encodePayload(const QJsonObject& document)
{
    const QByteArray json = QJsonDocument(document).toJson(QJsonDocument::Compact);
    QByteArray compressed(static_cast<int>(BrotliEncoderMaxCompressedSize(json.size())), '\0');
    // Goes in as the room available and comes back as the bytes written, hence the resize() before
    // encrypting; without it the unused zero bytes would be encrypted as well.
    size_t size = compressed.size();
    if (BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                              json.size(), reinterpret_cast<const uint8_t*>(json.constData()),
                              &size, reinterpret_cast<uint8_t*>(compressed.data())) != BROTLI_TRUE)
        return QByteArray();
    compressed.resize(static_cast<int>(size));
    return encrypt(compressed);
}

bool exportTree(const QString& dataDir, const QString& outDir, const QString& baseUrl,
                const QStringList& extraArgs)
{
    return runTool(QStringList{QStringLiteral("export"), QStringLiteral("--data"), dataDir,
                               QStringLiteral("--out"), outDir, QStringLiteral("--base-url"),
                               baseUrl} +
                   extraArgs)
               .exitCode == 0;
}

QByteArray md5Hex(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex();
}

bool armFault(int adminPort, const QJsonObject& fault)
{
    const Reply r = post(adminPort, QStringLiteral("/admin/faults"), QJsonDocument(fault).toJson(),
                         {}, QStringLiteral("application/json"));
    return r.status == 200;
}

qint64 adminPublish(int adminPort, qint64 projectId, const QByteArray& source)
{
    const Reply r = post(adminPort, QStringLiteral("/admin/publish?project=%1").arg(projectId),
                         source, {}, QStringLiteral("application/json"));
    // 0 stands for a refused or unanswered publish, so callers can test the version directly.
    if (r.status != 200)
        return 0;
    return static_cast<qint64>(r.json().value(QStringLiteral("ver")).toDouble());
}

struct StreamReader::Impl
{
    explicit Impl(int port) : client("127.0.0.1", port) {}
    httplib::Client client;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::string text;
};

StreamReader::StreamReader(int port, const QString& path, qint64 lastEventId)
    : d(std::make_unique<Impl>(port))
{
    d->client.set_read_timeout(60, 0);
    httplib::Headers headers;
    if (lastEventId > 0)
        headers.emplace("Last-Event-ID", std::to_string(lastEventId));
    // The thread uses the Impl through a plain pointer. It stays valid because the destructor
    // joins the thread before the Impl is freed.
    Impl* impl = d.get();
    d->thread = std::thread([impl, path, headers] {
        impl->client.Get(path.toStdString().c_str(), headers,
                         [impl](const char* data, size_t length) {
                             std::lock_guard<std::mutex> lock(impl->mutex);
                             impl->text.append(data, length);
                             // Answering false makes the client drop the transfer, so the stop
                             // flag takes effect with the next piece of data.
                             return !impl->stop.load();
                         });
    });
}

StreamReader::~StreamReader()
{
    d->stop = true;
    // Closes the connection, since on a quiet stream no data would arrive to make the receiver
    // look at the flag, and join() could wait for the 60 second read timeout.
    d->client.stop();
    d->thread.join();
}

QByteArray StreamReader::text()
{
    // A deep copy: Qt's shared byte arrays are not visible to the thread sanitizer.
    std::lock_guard<std::mutex> lock(d->mutex);
    return QByteArray(d->text.data(), static_cast<int>(d->text.size()));
}

// Parses all the text received so far on each call, so earlier events come back again. The lines
// "id: 7", "event: pellix" and "data: {...}" give one entry with id 7 and the parsed object; data
// lines of other events are skipped. The id carries over to later events that send none.
QList<QPair<qint64, QJsonObject>> StreamReader::events()
{
    QList<QPair<qint64, QJsonObject>> result;
    const QList<QByteArray> lines = text().split('\n');
    qint64 id = 0;
    bool pellix = false;
    for (const QByteArray& line : lines) {
        if (line.startsWith("id: "))
            id = line.mid(4).toLongLong();
        else if (line == "event: pellix")
            pellix = true;
        else if (line.startsWith("data: ") && pellix) {
            result.append({id, QJsonDocument::fromJson(line.mid(6)).object()});
            pellix = false;
        }
    }
    return result;
}

QList<QPair<qint64, qint64>> StreamReader::versions()
{
    QList<QPair<qint64, qint64>> result;
    for (const auto& event : events()) {
        // The event's "body" is itself JSON stored as a string, so it is parsed a second time to
        // reach the project id and version under "data".
        const QJsonObject body =
            QJsonDocument::fromJson(event.second.value(QStringLiteral("body")).toString().toUtf8())
                .object();
        const QJsonObject data = body.value(QStringLiteral("data")).toObject();
        result.append({static_cast<qint64>(data.value(QStringLiteral("pid")).toDouble()),
                       static_cast<qint64>(data.value(QStringLiteral("ver")).toDouble())});
    }
    return result;
}

ToolRun runTool(const QStringList& arguments)
{
    QProcess process;
    process.start(serverBinary(), arguments);
    ToolRun run;
    // Also false when the program could not start. The ToolRun is then returned as constructed,
    // without output, and the QProcess destructor kills a process that is still running.
    if (!process.waitForFinished(20000))
        return run;
    // A crash becomes -1, because exitCode() means something only after a normal exit.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

}  // namespace servertest
