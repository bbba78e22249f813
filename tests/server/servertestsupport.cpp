/*
 * Gives the server tests their tools: it runs the server binary as a child process, talks to it
 * over HTTP, and encodes and decodes the encrypted bodies. ServerProcess::start() reads the chosen
 * ports and the admin token from the server's output and puts the token into a map shared by port;
 * get(), post() and del() look it up there, so requests to an admin port carry it until stop()
 * removes the entry. StreamReader collects an event stream on a thread of its own, and its text is
 * parsed afresh on each call of events().
 */
#include "servertestsupport.h"

#include <kpellix_servervalues.h>

#include <httplib.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QUrl>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <brotli/decode.h>
#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>

namespace servertest {

namespace {

// The admin token of each running server's admin port: requests to such a port present it,
// unless the caller gives its own Authorization header.
std::mutex g_tokenMutex;
std::map<int, std::string> g_adminTokens;

void addAdminToken(int port, httplib::Headers& headers)
{
    // Header names in httplib::Headers compare without regard to case, so the caller's own header
    // counts in whatever case it is written. That lets a test send a wrong token on purpose.
    if (headers.count("Authorization") != 0)
        return;
    std::lock_guard<std::mutex> lock(g_tokenMutex);
    const auto it = g_adminTokens.find(port);
    if (it != g_adminTokens.end())
        headers.emplace("Authorization", "Bearer " + it->second);
}

}  // namespace

QJsonObject Reply::json() const
{
    // A body that is not a JSON object gives an empty object, so a test that looks up a key then
    // sees an undefined value and no error.
    return QJsonDocument::fromJson(body).object();
}

ServerProcess::~ServerProcess()
{
    stop();
}

bool ServerProcess::start(const QString& dataDir, const QStringList& extra)
{
    // Port 0 lets the system choose a free port for both listeners, so several servers can run
    // side by side. The real numbers are known only from the lines the server prints, which are
    // read below.
    m_process.setProgram(serverBinary());
    m_process.setArguments(QStringList{QStringLiteral("--data"), dataDir, QStringLiteral("--port"),
                                       QStringLiteral("0"), QStringLiteral("--admin-port"),
                                       QStringLiteral("0")} +
                           extra);
    m_process.start();
    if (!m_process.waitForStarted(10000))
        return false;
    // The ^ anchor matters: the admin line ends in the same words as the main one, and without the
    // anchor this pattern would match both and m_port could take the admin port.
    static const QRegularExpression main(QStringLiteral("^listening on 127\\.0\\.0\\.1:(\\d+)$"));
    static const QRegularExpression admin(
        QStringLiteral("^admin listening on 127\\.0\\.0\\.1:(\\d+)$"));
    static const QRegularExpression tokenFile(QStringLiteral("^admin token file (.+)$"));
    // Ends once both ports are known. The token line must therefore be printed before the later of
    // the two port lines, or arrive together with it. The 10 s apply to each wait for output, not
    // to the whole loop.
    while (m_port == 0 || m_adminPort == 0) {
        if (!m_process.canReadLine() && !m_process.waitForReadyRead(10000))
            return false;
        while (m_process.canReadLine()) {
            const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
            auto m = main.match(line);
            if (m.hasMatch())
                m_port = m.captured(1).toInt();
            m = admin.match(line);
            if (m.hasMatch())
                m_adminPort = m.captured(1).toInt();
            m = tokenFile.match(line);
            if (m.hasMatch()) {
                QFile file(m.captured(1));
                while (m_adminToken.isEmpty() && file.open(QIODevice::ReadOnly) && !file.atEnd()) {
                    // An entry is a name and a token. simplified() trims the line and turns runs
                    // of blanks into one, so field 1 is the token; with a name alone, value(1)
                    // gives an empty array.
                    const QByteArray entry = file.readLine().simplified();
                    if (!entry.startsWith('#'))
                        m_adminToken = entry.split(' ').value(1);
                }
            }
        }
    }
    // From here on the request helpers find the token by port. The lock is needed because tests
    // may send requests from several threads.
    std::lock_guard<std::mutex> lock(g_tokenMutex);
    g_adminTokens[m_adminPort] = m_adminToken.toStdString();
    return true;
}

bool ServerProcess::stop()
{
    {
        // The inner block releases the mutex before the waits below, which can take 15 s; requests
        // to other servers would otherwise block on it. The entry goes first, because the system
        // may give the same port to a later server.
        std::lock_guard<std::mutex> lock(g_tokenMutex);
        g_adminTokens.erase(m_adminPort);
    }
    // A process that has already ended is judged by how it ended: a crash or an exit code other
    // than 0 gives false, just as after a regular stop.
    if (m_process.state() == QProcess::NotRunning)
        return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
    m_process.terminate();
    if (!m_process.waitForFinished(10000)) {
        // A server that has to be killed counts as a failed stop, whatever its exit status says
        // afterwards.
        m_process.kill();
        m_process.waitForFinished(5000);
        return false;
    }
    return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
}

QString ServerProcess::stderrText()
{
    // Reading empties the buffer, so each call returns only what has come in since the one before.
    return QString::fromUtf8(m_process.readAllStandardError());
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
    // A sample folder that is absent or empty is an error here, or tests would go on with a server
    // that has no projects.
    if (projects.isEmpty())
        return false;
    for (const QString& project : projects) {
        if (!QDir(target).mkpath(project))
            return false;
        const QStringList files =
            QDir(source.filePath(project)).entryList({QStringLiteral("*.json")}, QDir::Files);
        for (const QString& file : files) {
            // QFile::copy() does not overwrite, so the target must not hold these files yet; a
            // second copy into the same folder returns false.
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
    // The value is percent-encoded because a character such as + or & would change the meaning of
    // the query. It must also be the last arg(): an encoded sequence such as %2B contains %2,
    // which a later arg() would take for a place marker and replace.
    return QStringLiteral("/api/v4/project/%1/ver?ver=%2&skv=%3&client_type=Win&with_i18n=1")
        .arg(projectId)
        .arg(version)
        .arg(QString::fromLatin1(QUrl::toPercentEncoding(QString::fromLatin1(skvValue))));
}

QString idsPath(qint64 projectId, qint64 version, const QByteArray& skvValue)
{
    // Here too the encoded value comes last, for the same reason as in probePath().
    return QStringLiteral("/api/v4/project/%1/ids?ver=%2&skv=%3&client_type=Win")
        .arg(projectId)
        .arg(version)
        .arg(QString::fromLatin1(QUrl::toPercentEncoding(QString::fromLatin1(skvValue))));
}

namespace {

Reply convert(const httplib::Result& result)
{
    Reply reply;
    // Without a response, as on a refused connection or a timeout, the reply keeps its defaults
    // and answered is not set, so a test can tell this from an HTTP error status.
    if (!result)
        return reply;
    reply.answered = true;
    reply.status = result->status;
    // Names are stored in lower case, so look them up that way: "content-type", not
    // "Content-Type".
    for (const auto& h : result->headers)
        reply.headers.insert(QString::fromStdString(h.first).toLower(),
                             QString::fromStdString(h.second));
    reply.body = QByteArray(result->body.data(), static_cast<int>(result->body.size()));
    return reply;
}

httplib::Headers toHeaders(const QMap<QString, QString>& headers)
{
    httplib::Headers out;
    for (auto it = headers.begin(); it != headers.end(); ++it)
        out.emplace(it.key().toStdString(), it.value().toStdString());
    return out;
}

// One pass of AES in CBC mode over the whole input, in either direction. The filter's default
// padding for CBC is PKCS, so encrypted text is always longer than the plain text: 5 bytes become
// 16, and 16 become 32. The result is empty when Crypto++ throws, for instance on a key of the
// wrong length or on broken padding.
std::string cipherRun(bool encrypting, const QByteArray& in, const QByteArray& key,
                      const QByteArray& iv)
{
    std::string out;
    // Encryption and Decryption are separate types, so the shared steps sit in a generic lambda.
    // The key may have any length AES knows, but 16 bytes of the IV are read whatever its size, so
    // it must hold at least that many.
    auto run = [&](auto& mode) {
        mode.SetKeyWithIV(reinterpret_cast<const CryptoPP::byte*>(key.constData()),
                          static_cast<size_t>(key.size()),
                          reinterpret_cast<const CryptoPP::byte*>(iv.constData()), 16);
        // The source pumps all input through in its constructor and owns the filter, which owns
        // the sink; that is why the two new objects have no delete here.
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
        // A decryption that fails at the last block has already written output, which must not
        // pass for a result.
        out.clear();
    }
    return out;
}

}  // namespace

Reply get(int port, const QString& pathAndQuery, const QMap<QString, QString>& headers)
{
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(20, 0);
    httplib::Headers sent = toHeaders(headers);
    // Added after the caller's headers, so that one given by the caller is seen and kept.
    addAdminToken(port, sent);
    return convert(client.Get(pathAndQuery.toStdString().c_str(), sent));
}

Reply post(int port, const QString& pathAndQuery, const QByteArray& body,
           const QMap<QString, QString>& headers, const QString& contentType)
{
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(20, 0);
    httplib::Headers sent = toHeaders(headers);
    addAdminToken(port, sent);
    return convert(client.Post(pathAndQuery.toStdString().c_str(), sent, body.constData(),
                               static_cast<size_t>(body.size()),
                               contentType.toStdString().c_str()));
}

Reply del(int port, const QString& path)
{
    httplib::Client client("127.0.0.1", port);
    httplib::Headers sent;
    addAdminToken(port, sent);
    return convert(client.Delete(path.toStdString().c_str(), sent));
}

QString pathOf(const QString& url)
{
    return QUrl(url).path();
}

// The IV is fixed and only the key varies, so a test can build a body under a key the server does
// not use.
QByteArray encrypt(const QByteArray& plain, const QByteArray& key)
{
    return QByteArray::fromStdString(cipherRun(true, plain, key, cipherIv()));
}

QByteArray idsBody(const QJsonObject& filters)
{
    return encrypt(QJsonDocument(QJsonObject{{QStringLiteral("filters"), filters}})
                       .toJson(QJsonDocument::Compact));
}

// Undoes the layers in order: AES, Brotli, JSON. On failure stage names the layer that broke and
// document is left as it was. A wrong key nearly always breaks the padding and gives "decrypt";
// now and then the padding fits by chance, and the error then shows up as "brotli".
bool decodePayload(const QByteArray& body, QJsonObject& document, QString& stage)
{
    const std::string plain = cipherRun(false, body, cipherKey(), cipherIv());
    if (plain.empty()) {
        stage = QStringLiteral("decrypt");
        return false;
    }
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    // Needed for streams made with a window of more than 24 bits, which the decoder otherwise
    // rejects. It has to be set before the first decompress call.
    BrotliDecoderSetParameter(state, BROTLI_DECODER_PARAM_LARGE_WINDOW, 1u);
    size_t availableIn = plain.size();
    const uint8_t* nextIn = reinterpret_cast<const uint8_t*>(plain.data());
    QByteArray json;
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    // Each round hands over at most 64 KiB, and the decoder moves nextIn and availableIn on by
    // itself. A document of 150000 bytes takes three rounds: 65536, 65536 and 18928.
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
    // A stream that is cut short ends the loop with NEEDS_MORE_INPUT. As all input was given at
    // once, that is an error as well.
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
    if (r.status != 200)
        return 0;
    // JSON numbers are held as doubles, which are exact for whole numbers up to 2^53. A result of
    // 0 stands for failure, whether by status or because the answer has no "ver".
    return static_cast<qint64>(r.json().value(QStringLiteral("ver")).toDouble());
}

// State shared by the test's thread and the reader thread: text is touched only under the mutex,
// and stop is atomic. It lives on the heap, so the pointer given to the thread keeps its target.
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
    // An event stream may stay silent for a long while, so the limit is wider than the 20 s of
    // get().
    d->client.set_read_timeout(60, 0);
    httplib::Headers headers;
    if (lastEventId > 0)
        headers.emplace("Last-Event-ID", std::to_string(lastEventId));
    Impl* impl = d.get();
    // path and headers are copied into the thread, as the constructor returns while the request
    // still runs. The bare impl pointer holds because the destructor joins the thread before d is
    // freed. Returning false from the receiver cancels the request.
    d->thread = std::thread([impl, path, headers] {
        impl->client.Get(path.toStdString().c_str(), headers,
                         [impl](const char* data, size_t length) {
                             std::lock_guard<std::mutex> lock(impl->mutex);
                             impl->text.append(data, length);
                             return !impl->stop.load();
                         });
    });
}

StreamReader::~StreamReader()
{
    // The order counts: the flag makes the receiver refuse further data, client.stop() breaks a
    // read that is waiting, and only then can join() return soon. Without the second step it could
    // wait out the 60 s timeout.
    d->stop = true;
    d->client.stop();
    d->thread.join();
}

QByteArray StreamReader::text()
{
    // A deep copy: Qt's shared byte arrays are not visible to the thread sanitizer.
    std::lock_guard<std::mutex> lock(d->mutex);
    return QByteArray(d->text.data(), static_cast<int>(d->text.size()));
}

// Parses everything received so far, so the list starts at the first event on every call. The
// lines "id: 7", "event: pellix" and "data: {...}" give one entry with id 7. Data of other event
// types is skipped, and an event without an id line takes over the id before it.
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
        // The body is itself JSON inside a string, so it needs a second parse. A body whose data
        // holds pid 60 and ver 3 gives the pair {60, 3}; values that are absent come out as 0.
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
    // False both when the tool cannot be started and when it is still running after 20 s; the run
    // then keeps its default values. A crash is told apart below by exit code -1.
    if (!process.waitForFinished(20000))
        return run;
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

}  // namespace servertest
