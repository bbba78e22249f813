// The real kpellix-server as a child process of a test, on 127.0.0.1 with port 0: a
// temporary data folder filled with chosen versions (sample files or given sources), or a
// data folder of the test's own, the ports read from its "listening on ..." lines, the
// admin endpoint as plain request helpers (presenting the token of the admin token file
// the server names), and its request log. The one launcher of the tests
// (servertest::ServerProcess is this class).
#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class KServerProcess
{
public:
    KServerProcess();
    ~KServerProcess();
    KServerProcess(const KServerProcess&) = delete;
    KServerProcess& operator=(const KServerProcess&) = delete;

    // Writes `sources` as versions 1, 2, ... of `project` into the data folder; false when
    // a source is empty or a file could not be written. Call before start().
    bool addVersions(qint64 project, const QList<QByteArray>& sources);
    // The same with the sample files (examples/sample/<project>/<v>.json) of `versions`,
    // each stored under its own version number.
    bool addSampleVersions(qint64 project, const QList<int>& versions);

    // Starts the server on the data folder (port 0, admin port 0 when `withAdmin`, the
    // request log at logPath(), `extraArgs` appended) and waits until it has named the
    // ports it listens on. Blocks the calling thread (the test's main thread) up to 10 s
    // per step. Also after stop(): the same data folder and log (give "--port", port() in
    // `extraArgs` to come back on the same port).
    bool start(bool withAdmin = true, const QStringList& extraArgs = QStringList());
    // Starts the server on `dataDir` instead (with the admin port, no request log unless
    // `extraArgs` asks for one); dataDir() then names that folder.
    bool start(const QString& dataDir, const QStringList& extraArgs = QStringList());
    // SIGTERM, then SIGKILL when it does not end in time; true when the server then exited
    // normally with code 0 (a sanitizer report makes it exit non-zero).
    bool stop();

    int port() const { return m_port; }
    int adminPort() const { return m_adminPort; }
    // The token the admin helpers present (from the token file the server named).
    QByteArray adminToken() const { return m_adminToken; }
    // The admin token of the running test server listening for admin requests on `port`
    // (empty for none): request helpers that know only a port present it.
    static QByteArray adminTokenOfPort(int port);
    QString baseUrl() const;
    QString dataDir() const;
    QString logPath() const;
    // The request log, one entry per line.
    QStringList requestLog() const;
    // What the server wrote to stderr since the last call.
    QString stderrText();
    QProcess& process() { return m_process; }

    // Admin endpoint; answers the HTTP status (0 when nothing answered within 10 s). Runs
    // a local event loop.
    int admin(const QByteArray& verb, const QString& path, const QByteArray& body = QByteArray(),
              QByteArray* reply = nullptr) const;
    int adminGet(const QString& path, QByteArray* reply = nullptr) const;
    int adminPost(const QString& path, const QByteArray& body, QByteArray* reply = nullptr) const;
    int adminDelete(const QString& path) const;
    // Publishes `source` as the next version of `project`; answers that version or 0.
    qint64 publish(const QByteArray& source, qint64 project = 60) const;

    static QString binary(const QString& name);
    static QString sampleFile(int version, qint64 project = 60);
    // Contents of a sample file; empty when it cannot be read.
    static QByteArray sampleSource(int version, qint64 project = 60);

private:
    bool writeVersion(qint64 project, int version, const QByteArray& source);
    bool launch(const QStringList& args, bool withAdmin);

    QTemporaryDir m_dir;
    QString m_dataDir;  // empty: the temporary folder's
    QProcess m_process;
    int m_port = 0;
    int m_adminPort = 0;
    QByteArray m_adminToken;
};
