// A real redis-server as a child process of a test: on 127.0.0.1, a port of its own, its
// data in a temporary folder with the append-only file on (fsync per write), so that a
// stop() and start() keep what was stored. Blocks the calling thread up to 10 s per step.
#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

class KRedisProcess
{
public:
    KRedisProcess();
    ~KRedisProcess();
    KRedisProcess(const KRedisProcess&) = delete;
    KRedisProcess& operator=(const KRedisProcess&) = delete;

    // The redis-server binary (PATH, then /usr/bin, /usr/sbin); empty when not installed.
    static QString binary();

    // Starts on a free port, or after stop() on the port of the first start, and waits
    // until it answers PING. On failure errorText() says why.
    bool start();
    // SIGTERM (Redis writes what it holds and ends), SIGKILL when it does not end in time.
    void stop();
    bool isRunning() const { return m_process.state() != QProcess::NotRunning; }
    int port() const { return m_port; }
    QString errorText() const { return m_error; }
    // Something on port() answers PING (within a second).
    bool answersPing() const;

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    QString m_error;
    int m_port = 0;
};
