#include "knginxprocess.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <algorithm>

#include <signal.h>
#include <unistd.h>

namespace {

// A port nobody listens on right now. Another process may take it before nginx binds;
// waitUntilAccepting() then never sees nginx's pid file, and start() retries with a new
// port when nginx names the address as in use.
int freeLoopbackPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

QString readText(const QString& file)
{
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(f.readAll()) : QString();
}

// The pids of the worker processes the master started, as its log names them.
QStringList startedWorkers(const QString& log)
{
    static const QRegularExpression started(QStringLiteral("start worker process (\\d+)"));
    QStringList pids;
    for (auto it = started.globalMatch(log); it.hasNext();)
        pids.append(it.next().captured(1));
    return pids;
}

// A worker told to quit logs so, then closes its listening sockets before it accepts
// again; a worker that ended is named by the master.
bool stoppedAccepting(const QString& log, const QString& pid)
{
    const QRegularExpression stopped(
        QStringLiteral("(\\] %1#\\d+: gracefully shutting down|worker process %1 exited)")
            .arg(pid));
    return stopped.match(log).hasMatch();
}

}  // namespace

KNginxProcess::KNginxProcess() = default;

KNginxProcess::~KNginxProcess()
{
    stop();
}

QString KNginxProcess::binary()
{
    QString found = QStandardPaths::findExecutable(QStringLiteral("nginx"));
    if (found.isEmpty())
        found = QStandardPaths::findExecutable(
            QStringLiteral("nginx"),
            {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/local/sbin")});
    return found;
}

QString KNginxProcess::modulePath(const QString& fileName)
{
    for (const QString& folder :
         {QStringLiteral("/usr/lib/nginx/modules"), QStringLiteral("/usr/share/nginx/modules")}) {
        const QString candidate = folder + QLatin1Char('/') + fileName;
        if (QFileInfo::exists(candidate))
            return candidate;
    }
    return QString();
}

void KNginxProcess::addProxyLocation(const QString& location, const QList<int>& ports)
{
    m_proxies.append(Proxy{location, ports});
}

QString KNginxProcess::path(const QString& name) const
{
    return m_dir.path() + QLatin1Char('/') + name;
}

QString KNginxProcess::baseUrl() const
{
    return QStringLiteral("https://127.0.0.1:%1").arg(m_port);
}

QString KNginxProcess::caFile() const
{
    return path(QStringLiteral("ca.crt"));
}

QString KNginxProcess::accessLogPath() const
{
    return path(QStringLiteral("access.log"));
}

QString KNginxProcess::errorLogPath() const
{
    return path(QStringLiteral("error.log"));
}

bool KNginxProcess::runOpenssl(const QStringList& args)
{
    QProcess openssl;
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.setWorkingDirectory(m_dir.path());
    openssl.start(QStringLiteral("openssl"), args);
    if (!openssl.waitForFinished(10000) || openssl.exitStatus() != QProcess::NormalExit ||
        openssl.exitCode() != 0) {
        m_error = QStringLiteral("openssl %1: %2")
                      .arg(args.value(0), QString::fromLocal8Bit(openssl.readAll()).trimmed());
        return false;
    }
    return true;
}

bool KNginxProcess::makeCertificates()
{
    if (m_haveCertificates)
        return true;
    // P-256 keys: made in milliseconds, unlike RSA, and every TLS stack accepts them.
    const QStringList ecKey{
        QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
        QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    QFile ext(path(QStringLiteral("server.ext")));
    if (!ext.open(QIODevice::WriteOnly) || ext.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                                     "basicConstraints=critical,CA:FALSE\n"
                                                     "keyUsage=critical,digitalSignature\n"
                                                     "extendedKeyUsage=serverAuth\n") < 0) {
        m_error = QStringLiteral("cannot write %1").arg(ext.fileName());
        return false;
    }
    ext.close();
    m_haveCertificates =
        runOpenssl(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ecKey +
                   QStringList{QStringLiteral("-keyout"), QStringLiteral("ca.key"),
                               QStringLiteral("-out"), QStringLiteral("ca.crt"),
                               QStringLiteral("-days"), QStringLiteral("2"),
                               QStringLiteral("-subj"), QStringLiteral("/CN=kpellix test CA"),
                               QStringLiteral("-addext"),
                               QStringLiteral("basicConstraints=critical,CA:TRUE"),
                               QStringLiteral("-addext"),
                               QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")}) &&
        runOpenssl(QStringList{QStringLiteral("req")} + ecKey +
                   QStringList{QStringLiteral("-keyout"), QStringLiteral("server.key"),
                               QStringLiteral("-out"), QStringLiteral("server.csr"),
                               QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1")}) &&
        runOpenssl(QStringList{
            QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
            QStringLiteral("server.csr"), QStringLiteral("-CA"), QStringLiteral("ca.crt"),
            QStringLiteral("-CAkey"), QStringLiteral("ca.key"), QStringLiteral("-CAcreateserial"),
            QStringLiteral("-out"), QStringLiteral("server.crt"), QStringLiteral("-days"),
            QStringLiteral("2"), QStringLiteral("-extfile"), QStringLiteral("server.ext")});
    return m_haveCertificates;
}

bool KNginxProcess::writeConfig()
{
    const QString prefix = m_dir.path();
    QString conf;
    // A master running as root hands the work to "nobody", who cannot read the private
    // temporary prefix; the workers keep the test's own user instead.
    if (::geteuid() == 0)
        conf += QStringLiteral("user root;\n");
    for (const QString& snippet : m_mainSnippets)
        conf += snippet + QLatin1Char('\n');
    conf += QStringLiteral(
                "daemon off;\n"
                "worker_processes 1;\n"
                "worker_rlimit_nofile %1;\n"
                "pid %2/nginx.pid;\n"
                "error_log %2/error.log notice;\n"
                "events { worker_connections %3; }\n"
                "http {\n"
                "  access_log %2/access.log;\n"
                "  client_body_temp_path %2/tmp/body;\n"
                "  proxy_temp_path %2/tmp/proxy;\n"
                "  fastcgi_temp_path %2/tmp/fastcgi;\n"
                "  uwsgi_temp_path %2/tmp/uwsgi;\n"
                "  scgi_temp_path %2/tmp/scgi;\n"
                "  default_type application/octet-stream;\n"
                "  types { application/json json; }\n")
                .arg(m_workerConnections * 2 + 64)
                .arg(prefix)
                .arg(m_workerConnections);
    for (int i = 0; i < m_proxies.size(); ++i) {
        conf += QStringLiteral("  upstream kpx_up%1 {\n").arg(i);
        for (int port : m_proxies.at(i).ports)
            conf +=
                QStringLiteral("    server 127.0.0.1:%1 max_fails=1 fail_timeout=30s;\n").arg(port);
        conf += QStringLiteral("    keepalive 16;\n  }\n");
    }
    for (const QString& snippet : m_httpSnippets)
        conf += QStringLiteral("  ") + snippet + QLatin1Char('\n');
    conf += QStringLiteral(
                "  server {\n"
                "    listen 127.0.0.1:%1 ssl http2;\n"
                "    server_name localhost 127.0.0.1;\n"
                "    ssl_certificate %2/server.crt;\n"
                "    ssl_certificate_key %2/server.key;\n")
                .arg(m_port)
                .arg(prefix);
    if (!m_staticRoot.isEmpty())
        conf += QStringLiteral("    root %1;\n").arg(m_staticRoot);
    for (int i = 0; i < m_proxies.size(); ++i) {
        conf += QStringLiteral(
                    "    location %1 {\n"
                    "      proxy_pass http://kpx_up%2;\n"
                    "      proxy_http_version 1.1;\n"
                    "      proxy_set_header Connection \"\";\n"
                    "      proxy_set_header Host $host;\n"
                    "      proxy_buffering off;\n"
                    "      proxy_read_timeout 1h;\n"
                    "      proxy_next_upstream error timeout http_502 non_idempotent;\n"
                    "    }\n")
                    .arg(m_proxies.at(i).location)
                    .arg(i);
    }
    for (const QString& snippet : m_snippets)
        conf += QStringLiteral("    ") + snippet + QLatin1Char('\n');
    conf += QStringLiteral("  }\n}\n");

    if (!QDir().mkpath(path(QStringLiteral("tmp")))) {
        m_error = QStringLiteral("cannot create %1").arg(path(QStringLiteral("tmp")));
        return false;
    }
    QFile file(path(QStringLiteral("nginx.conf")));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(conf.toUtf8()) < 0) {
        m_error = QStringLiteral("cannot write %1").arg(file.fileName());
        return false;
    }
    return true;
}

bool KNginxProcess::waitUntilAccepting()
{
    // nginx writes its pid file only after it has bound every listening socket, and a
    // failed bind ends it before that. Until then a connection could reach another
    // process that took the port meanwhile, so only a pid file naming our nginx counts.
    const QByteArray pid = QByteArray::number(m_process.processId());
    bool bound = false;
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        if (m_process.state() == QProcess::NotRunning)
            return false;
        if (!bound) {
            QFile pidFile(path(QStringLiteral("nginx.pid")));
            bound = pidFile.open(QIODevice::ReadOnly) && pidFile.readAll().trimmed() == pid;
            if (!bound) {
                m_process.waitForFinished(20);
                continue;
            }
        }
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, quint16(m_port));
        if (socket.waitForConnected(200))
            return m_process.state() != QProcess::NotRunning;
        m_process.waitForFinished(50);
    }
    m_error = QStringLiteral("nginx did not accept connections on port %1").arg(m_port);
    return false;
}

bool KNginxProcess::start()
{
    m_error.clear();
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary folder");
        return false;
    }
    const QString nginx = binary();
    if (nginx.isEmpty()) {
        m_error = QStringLiteral("nginx is not installed");
        return false;
    }
    if (!makeCertificates())
        return false;
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_port = freeLoopbackPort();
        if (m_port == 0 || !writeConfig())
            return false;
        if (launch())
            return true;
        if (!m_error.isEmpty())
            return false;
    }
    return false;
}

bool KNginxProcess::restart()
{
    m_error.clear();
    if (isRunning() || m_port == 0) {
        m_error = QStringLiteral("restart() needs a stopped nginx that ran before");
        return false;
    }
    if (launch())
        return true;
    if (m_error.isEmpty())
        m_error = QStringLiteral("port %1 was taken meanwhile").arg(m_port);
    return false;
}

// Starts nginx on the written configuration. False with errorText() set when it failed,
// with errorText() empty when only the port was in use (start() tries another).
bool KNginxProcess::launch()
{
    // A pid file left by an earlier attempt would pass for this one's.
    QFile::remove(path(QStringLiteral("nginx.pid")));
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    // -e: the messages of start-up go to our log too, not to a system path.
    m_process.start(binary(),
                    {QStringLiteral("-p"), m_dir.path(), QStringLiteral("-e"), errorLogPath(),
                     QStringLiteral("-c"), path(QStringLiteral("nginx.conf"))});
    if (!m_process.waitForStarted(10000)) {
        m_error = QStringLiteral("nginx did not start: %1").arg(m_process.errorString());
        return false;
    }
    if (waitUntilAccepting())
        return true;
    m_process.waitForFinished(2000);
    QFile log(errorLogPath());
    const QString said = log.open(QIODevice::ReadOnly)
                             ? QString::fromLocal8Bit(log.readAll()).trimmed()
                             : QString::fromLocal8Bit(m_process.readAll()).trimmed();
    if (m_error.isEmpty())
        m_error = QStringLiteral("nginx ended: %1").arg(said);
    stop();
    if (said.contains(QLatin1String("Address already in use")))
        m_error.clear();
    return false;
}

bool KNginxProcess::reload()
{
    if (!isRunning() || !writeConfig())
        return false;
    const QStringList before = startedWorkers(readText(errorLogPath()));
    ::kill(pid_t(m_process.processId()), SIGHUP);
    // The master starts the new workers and only then (100 ms later, longer on a loaded
    // machine) tells the old ones to quit; until they have, a new connection may still
    // be accepted by a worker of the old configuration.
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        const QString log = readText(errorLogPath());
        if (startedWorkers(log).size() > before.size() &&
            std::all_of(before.cbegin(), before.cend(),
                        [&log](const QString& pid) { return stoppedAccepting(log, pid); }))
            return true;
        QThread::msleep(20);
    }
    m_error = QStringLiteral("nginx did not reload");
    return false;
}

void KNginxProcess::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    // Fast shutdown: open streams (push) would hold a graceful one for their whole life.
    m_process.terminate();
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}
