// Real nginx as a child process of a test: TLS with HTTP/2 on 127.0.0.1, a certificate
// signed by a throw-away CA made with openssl for this instance (caFile() is what a
// client trusts), an optional static root, proxied locations over upstream blocks of
// local servers, and raw server-block snippets for anything else (a fixed status, extra
// headers). Everything lives in one temporary prefix: configuration, keys, logs, pid and
// nginx's temporary folders.
#pragma once

#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class KNginxProcess
{
public:
    KNginxProcess();
    ~KNginxProcess();
    KNginxProcess(const KNginxProcess&) = delete;
    KNginxProcess& operator=(const KNginxProcess&) = delete;

    // The nginx binary (PATH, then /usr/sbin); empty when none is installed.
    static QString binary();

    // Files under `dir` are served for every path no other location takes.
    void setStaticRoot(const QString& dir) { m_staticRoot = dir; }
    // Requests matching `location` (an nginx location argument, e.g. "/push" or
    // "~ ^/api/v4/project/[0-9]+/ids$") go to an upstream of the servers on `ports`
    // (127.0.0.1), round robin; a server that refuses or resets is passed over to the
    // next one for the same request. Streams (no buffering) are passed as they come.
    void addProxyLocation(const QString& location, const QList<int>& ports);
    // Raw directives placed inside the server block, after the generated locations.
    void addServerSnippet(const QString& text) { m_snippets << text; }
    // Raw directives at the top of the configuration (load_module) and inside the http
    // block (upstreams, server blocks of their own).
    void addMainSnippet(const QString& text) { m_mainSnippets << text; }
    void addHttpSnippet(const QString& text) { m_httpSnippets << text; }
    // A module of the system's nginx ("ngx_nchan_module.so"): its path in the module
    // folder of the installed nginx packages, empty when it is not there.
    static QString modulePath(const QString& fileName);
    // Connections one worker accepts (the descriptor limit is raised to match).
    void setWorkerConnections(int connections) { m_workerConnections = connections; }

    // Makes the CA and the server certificate (once), writes the configuration, starts
    // nginx on a free port and waits until it accepts TLS connections. Blocks up to 10 s
    // per step; on failure errorText() says why (openssl's or nginx's own words).
    bool start();
    // Rewrites the configuration from the current settings and has the running nginx
    // reload it (SIGHUP); waits until the new workers run and the old ones accept no more
    // connections.
    bool reload();
    // SIGTERM (nginx's fast shutdown), then SIGKILL when it does not end in time.
    void stop();
    // After stop(): starts again with the same configuration on the same port.
    bool restart();

    bool isRunning() const { return m_process.state() != QProcess::NotRunning; }
    int port() const { return m_port; }
    // "https://127.0.0.1:<port>"
    QString baseUrl() const;
    QString caFile() const;
    QString accessLogPath() const;
    QString errorLogPath() const;
    QString errorText() const { return m_error; }

private:
    struct Proxy
    {
        QString location;
        QList<int> ports;
    };

    bool makeCertificates();
    bool writeConfig();
    bool runOpenssl(const QStringList& args);
    bool waitUntilAccepting();
    bool launch();
    QString path(const QString& name) const;

    QTemporaryDir m_dir;
    QProcess m_process;
    QString m_staticRoot;
    QList<Proxy> m_proxies;
    QStringList m_snippets;
    QStringList m_mainSnippets;
    QStringList m_httpSnippets;
    QString m_error;
    int m_workerConnections = 1024;
    int m_port = 0;
    bool m_haveCertificates = false;
};
