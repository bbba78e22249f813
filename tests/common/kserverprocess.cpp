/*
 * Starts the server binary on loopback ports that the system picks, learns those ports from the
 * lines the child prints, and then talks to its admin endpoint over blocking HTTP. Versions are
 * written as JSON files before a start; both start() overloads only build arguments and hand them
 * to launch(), which fills the ports and the token. The admin helpers all go through admin(),
 * which needs the port that launch() found. A map shared by the instances and guarded by a mutex
 * holds the tokens by admin port, entered by launch() and removed by stop().
 */
#include "kserverprocess.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>

#include <map>
#include <mutex>

KServerProcess::KServerProcess() = default;

namespace {

// The admin tokens of the running servers by admin port: servers of a test may run on
// threads of their own, so the map is guarded.
std::mutex g_tokenMutex;
std::map<int, QByteArray> g_adminTokens;

// An empty token removes the entry, which is how stop() unregisters a port; a server that named no
// token also clears whatever an earlier one left under the same port.
void rememberToken(int port, const QByteArray& token)
{
    const std::lock_guard<std::mutex> lock(g_tokenMutex);
    if (token.isEmpty())
        g_adminTokens.erase(port);
    else
        g_adminTokens[port] = token;
}

}  // namespace

KServerProcess::~KServerProcess()
{
    // Ends the child and drops its map entry while the members are still alive; the result has no
    // one to go to here.
    stop();
}

QByteArray KServerProcess::adminTokenOfPort(int port)
{
    const std::lock_guard<std::mutex> lock(g_tokenMutex);
    // find() instead of operator[], so that asking for an unknown port adds no empty entry. The
    // token is copied out while the lock is held.
    const auto it = g_adminTokens.find(port);
    return it == g_adminTokens.end() ? QByteArray() : it->second;
}

QString KServerProcess::binary(const QString& name)
{
    return qEnvironmentVariable("KPELLIX_BIN_DIR") + QLatin1Char('/') + name;
}

QString KServerProcess::sampleFile(int version, qint64 project)
{
    // Project 60, version 3 gives examples/sample/60/3.json: the folder is the project, the file
    // the version.
    return qEnvironmentVariable("KPELLIX_SOURCE_DIR") +
           QStringLiteral("/examples/sample/%1/%2.json").arg(project).arg(version);
}

QByteArray KServerProcess::sampleSource(int version, qint64 project)
{
    QFile file(sampleFile(version, project));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// An empty source is refused, so an unreadable sample, which sampleSource() returns as empty,
// becomes a false here instead of an empty version file. A short write counts as failure too.
bool KServerProcess::writeVersion(qint64 project, int version, const QByteArray& source)
{
    if (!m_dir.isValid() || source.isEmpty())
        return false;
    const QString projectDir = dataDir() + QStringLiteral("/%1").arg(project);
    if (!QDir().mkpath(projectDir))
        return false;
    QFile file(projectDir + QStringLiteral("/%1.json").arg(version));
    return file.open(QIODevice::WriteOnly) && file.write(source) == source.size();
}

bool KServerProcess::addVersions(qint64 project, const QList<QByteArray>& sources)
{
    // Versions count from 1 and the list from 0: sources.at(0) becomes 1.json. The first failure
    // ends the loop and leaves the files already written.
    for (int v = 1; v <= sources.size(); ++v) {
        if (!writeVersion(project, v, sources.at(v - 1)))
            return false;
    }
    return true;
}

bool KServerProcess::addSampleVersions(qint64 project, const QList<int>& versions)
{
    for (int v : versions) {
        if (!writeVersion(project, v, sampleSource(v, project)))
            return false;
    }
    return true;
}

bool KServerProcess::start(bool withAdmin, const QStringList& extraArgs)
{
    // The server needs a data folder even when it holds no project yet.
    if (!m_dir.isValid() || !QDir().mkpath(dataDir()))
        return false;
    QStringList args{QStringLiteral("serve"), QStringLiteral("--data"), dataDir(),
                     QStringLiteral("--port"), QStringLiteral("0")};
    if (withAdmin)
        args << QStringLiteral("--admin-port") << QStringLiteral("0");
    args << QStringLiteral("--log") << logPath();
    args << extraArgs;
    m_dataDir.clear();
    return launch(args, withAdmin);
}

bool KServerProcess::start(const QString& dataDir, const QStringList& extraArgs)
{
    m_dataDir = dataDir;
    return launch(
        QStringList{QStringLiteral("--data"), dataDir, QStringLiteral("--port"),
                    QStringLiteral("0"), QStringLiteral("--admin-port"), QStringLiteral("0")} +
            extraArgs,
        true);
}

bool KServerProcess::launch(const QStringList& args, bool withAdmin)
{
    // Keeps stderr out of the lines parsed below and stores it for stderrText().
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    // A restart names its ports afresh.
    m_port = 0;
    m_adminPort = 0;
    // The old ports and token must be gone before the loop below: non-zero ports would end it at
    // once with the values of the previous run, and a token already set would keep the new one
    // from being read.
    m_adminToken.clear();
    m_process.start(binary(QStringLiteral("kpellix-server")), args);
    if (!m_process.waitForStarted(10000))
        return false;
    static const QRegularExpression mainLine(
        QStringLiteral("^listening on 127\\.0\\.0\\.1:(\\d+)$"));
    static const QRegularExpression adminLine(
        QStringLiteral("^admin listening on 127\\.0\\.0\\.1:(\\d+)$"));
    static const QRegularExpression tokenLine(QStringLiteral("^admin token file (.+)$"));
    while (m_port == 0 || (withAdmin && m_adminPort == 0)) {
        // Looks for a buffered line first, since output that arrived earlier would not wake the
        // wait. The 10 s apply to each wait, not to the whole start; a child that exits ends the
        // wait early.
        if (!m_process.canReadLine() && !m_process.waitForReadyRead(10000))
            return false;
        // Takes complete lines only; a line cut by the pipe stays buffered until its rest arrives.
        while (m_process.canReadLine()) {
            const QString text = QString::fromUtf8(m_process.readLine()).trimmed();
            QRegularExpressionMatch m = mainLine.match(text);
            if (m.hasMatch())
                m_port = m.captured(1).toInt();
            m = adminLine.match(text);
            if (m.hasMatch())
                m_adminPort = m.captured(1).toInt();
            m = tokenLine.match(text);
            if (m.hasMatch()) {
                // The first entry's token: "name token".
                QFile tokens(m.captured(1));
                while (m_adminToken.isEmpty() && tokens.open(QIODevice::ReadOnly) &&
                       !tokens.atEnd()) {
                    // simplified() reduces runs of blanks to one, so the token is at index 1: "ci
                    // abc" gives "abc". value(1) answers empty for a line of one word.
                    const QByteArray entry = tokens.readLine().simplified();
                    if (!entry.startsWith('#'))
                        m_adminToken = entry.split(' ').value(1);
                }
            }
        }
    }
    if (m_adminPort != 0)
        rememberToken(m_adminPort, m_adminToken);
    return true;
}

bool KServerProcess::stop()
{
    // Unregistered before the child ends, while the port is still its own.
    if (m_adminPort != 0)
        rememberToken(m_adminPort, QByteArray());
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
            return false;
        }
    }
    // Also judges a child that had already ended by itself, so an earlier crash shows up here as
    // false.
    return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
}

QString KServerProcess::stderrText()
{
    return QString::fromUtf8(m_process.readAllStandardError());
}

QString KServerProcess::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port);
}

QString KServerProcess::dataDir() const
{
    if (!m_dataDir.isEmpty())
        return m_dataDir;
    return m_dir.path() + QStringLiteral("/data");
}

QString KServerProcess::logPath() const
{
    return m_dir.path() + QStringLiteral("/server.log");
}

QStringList KServerProcess::requestLog() const
{
    QFile file(logPath());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Blocks in a local event loop, so other events of the calling thread are handled meanwhile.
// `path` is appended as it is and has to begin with a slash; being substituted last, it may
// contain percent escapes such as %20.
int KServerProcess::admin(const QByteArray& verb, const QString& path, const QByteArray& body,
                          QByteArray* reply) const
{
    if (m_adminPort == 0)
        return 0;
    QNetworkAccessManager manager;
    // A proxy configured for the application or system must not catch requests to the loopback
    // address.
    manager.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request(
        QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_adminPort).arg(path)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    if (!m_adminToken.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + m_adminToken);
    QNetworkReply* answer = manager.sendCustomRequest(request, verb, body);
    QEventLoop loop;
    QObject::connect(answer, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // With the loop as context, the timer is dropped when the loop goes out of scope, so an early
    // answer leaves nothing pending.
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    // Without a response the attribute is an invalid variant, and toInt() makes it 0.
    const int status = answer->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply)
        *reply = answer->readAll();
    delete answer;
    return status;
}

int KServerProcess::adminGet(const QString& path, QByteArray* reply) const
{
    return admin("GET", path, QByteArray(), reply);
}

int KServerProcess::adminPost(const QString& path, const QByteArray& body, QByteArray* reply) const
{
    return admin("POST", path, body, reply);
}

int KServerProcess::adminDelete(const QString& path) const
{
    return admin("DELETE", path, QByteArray(), nullptr);
}

qint64 KServerProcess::publish(const QByteArray& source, qint64 project) const
{
    QByteArray reply;
    if (adminPost(QStringLiteral("/admin/publish?project=%1").arg(project), source, &reply) != 200)
        return 0;
    // A reply that is not JSON or has no "ver" number also ends as 0.
    return QJsonDocument::fromJson(reply).object().value(QStringLiteral("ver")).toInt();
}
