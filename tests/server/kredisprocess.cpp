/*
 * Runs redis-server as a child process for tests. start() finds the binary, picks a port once,
 * launches Redis and polls it with answersPing() over a fresh socket until it replies; the
 * destructor and a start() that gets no reply both end the child through stop(). The port and the
 * data folder outlive a stop, so the next start() comes back on the same address with the same
 * data.
 */
#include "kredisprocess.h"

#include <QDeadlineTimer>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>

KRedisProcess::KRedisProcess() = default;

KRedisProcess::~KRedisProcess()
{
    stop();
}

QString KRedisProcess::binary()
{
    QString found = QStandardPaths::findExecutable(QStringLiteral("redis-server"));
    if (found.isEmpty())
        found = QStandardPaths::findExecutable(
            QStringLiteral("redis-server"),
            {QStringLiteral("/usr/bin"), QStringLiteral("/usr/sbin")});
    return found;
}

bool KRedisProcess::answersPing() const
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, quint16(m_port));
    if (!socket.waitForConnected(200))
        return false;
    socket.write("PING\r\n");
    QByteArray answer;
    QDeadlineTimer deadline(1000);
    // The reply may arrive in pieces, so reading goes on until a newline is there or the second is
    // used up. The floor of 1 ms covers a deadline that runs out between the two checks.
    while (!answer.contains('\n') && !deadline.hasExpired() &&
           socket.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime()))))
        answer += socket.readAll();
    return answer.startsWith("+PONG");
}

bool KRedisProcess::start()
{
    m_error.clear();
    const QString redis = binary();
    if (redis.isEmpty() || !m_dir.isValid()) {
        m_error = redis.isEmpty() ? QStringLiteral("redis-server is not installed")
                                  : QStringLiteral("no temporary folder");
        return false;
    }
    // m_port stays set after the first probe, so a restart skips this block and keeps its address.
    // The probe listener closes at the end of the block, which frees the port for Redis.
    if (m_port == 0) {
        // Another process may take the port before Redis binds; Redis then ends at once.
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost, 0)) {
            m_error = QStringLiteral("no free port");
            return false;
        }
        m_port = probe.serverPort();
    }
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.start(
        redis,
        {QStringLiteral("--port"), QString::number(m_port), QStringLiteral("--bind"),
         QStringLiteral("127.0.0.1"), QStringLiteral("--dir"), m_dir.path(),
         QStringLiteral("--appendonly"), QStringLiteral("yes"), QStringLiteral("--appendfsync"),
         QStringLiteral("always"), QStringLiteral("--save"), QString(),
         QStringLiteral("--daemonize"), QStringLiteral("no"), QStringLiteral("--logfile"),
         QString(), QStringLiteral("--loglevel"), QStringLiteral("warning")});
    if (!m_process.waitForStarted(10000)) {
        m_error = QStringLiteral("redis-server did not start: %1").arg(m_process.errorString());
        return false;
    }
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        if (m_process.state() == QProcess::NotRunning)
            break;
        if (answersPing())
            return true;
        // The pause between two pings. It returns early when Redis exits, so the state check above
        // ends the loop without using up the 10 s.
        m_process.waitForFinished(50);
    }
    m_error = QStringLiteral("redis-server on port %1 did not answer: %2")
                  .arg(m_port)
                  .arg(QString::fromLocal8Bit(m_process.readAll()).right(2000));
    stop();
    return false;
}

void KRedisProcess::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    if (!m_process.waitForFinished(10000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}
