// kpellix-server: the reference configuration service (see README.md).
#include "adminfront.h"
#include "connectiongate.h"
#include "connectionworkers.h"
#include "datastore.h"
#include "faultinjector.h"
#include "httpfront.h"
#include "payloadcache.h"
#include "pushhub.h"
#include "pushstreams.h"
#include "ratelimiter.h"
#include "requestlog.h"
#include "serverconfig.h"
#include "sourceconfig.h"
#include "staticexport.h"

#include <httplib.h>
#include <kpellix/kpellixversion.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <pthread.h>
#include <sys/resource.h>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <thread>

using namespace kserver;

namespace {

// How long a kept-alive connection may stay idle between requests.
constexpr int kKeepAliveSeconds = 5;
// Requests served on one connection before it is closed: a busy connection holds its
// worker until then, so this bounds what connections queued behind it wait.
constexpr int kKeepAliveRequests = 100;

void printError(const QString& text)
{
    std::fprintf(stderr, "kpellix-server: %s\n", qPrintable(text));
}

int publish(const ServerConfig& config)
{
    QFile file(config.sourceFile);
    if (!file.open(QIODevice::ReadOnly)) {
        printError(QStringLiteral("cannot read %1").arg(config.sourceFile));
        return 2;
    }
    DataStore store(config.dataDir);
    qint64 version = 0;
    QString error;
    if (!store.publish(config.projectId, file.readAll(), version, error)) {
        printError(error);
        return 1;
    }
    std::printf("published project %lld version %lld\n", static_cast<long long>(config.projectId),
                static_cast<long long>(version));
    return 0;
}

int validate(const ServerConfig& config)
{
    QFile file(config.sourceFile);
    if (!file.open(QIODevice::ReadOnly)) {
        printError(QStringLiteral("cannot read %1").arg(config.sourceFile));
        return 2;
    }
    SourceConfig parsed;
    QString error;
    if (!SourceConfig::parse(file.readAll(), parsed, error)) {
        printError(QStringLiteral("%1: %2").arg(config.sourceFile, error));
        return 1;
    }
    std::printf("%s: valid, %d modules, %d module groups, %d i18n entries\n",
                qPrintable(config.sourceFile), int(parsed.modules.size()),
                int(parsed.moduleGroups.size()), int(parsed.i18n.size()));
    return 0;
}

int versions(const ServerConfig& config)
{
    DataStore store(config.dataDir);
    const QList<qint64> all = store.versions(config.projectId);
    if (all.isEmpty()) {
        printError(QStringLiteral("project %1 has no published version in %2")
                       .arg(config.projectId)
                       .arg(config.dataDir));
        return 1;
    }
    std::printf("%-10s %12s  %s\n", "version", "bytes", "published (UTC)");
    for (qint64 version : all) {
        const QFileInfo info(store.versionFile(config.projectId, version));
        std::printf("%-10lld %12lld  %s\n", static_cast<long long>(version),
                    static_cast<long long>(info.size()),
                    qPrintable(info.lastModified().toUTC().toString(Qt::ISODate)));
    }
    return 0;
}

int exportTree(const ServerConfig& config)
{
    if (!QDir(config.dataDir).exists()) {
        printError(QStringLiteral("data folder %1 does not exist").arg(config.dataDir));
        return 2;
    }
    DataStore store(config.dataDir);
    QStringList lines;
    QString error;
    if (!StaticExport::run(config, store, lines, error)) {
        printError(error);
        return 1;
    }
    for (const QString& line : lines)
        std::printf("%s\n", qPrintable(line));
    return 0;
}

bool bindServer(httplib::Server& server, const QString& host, int port, int& boundPort)
{
    if (port == 0) {
        boundPort = server.bind_to_any_port(host.toStdString());
        return boundPort > 0;
    }
    boundPort = port;
    return server.bind_to_port(host.toStdString(), port);
}

// Every open push stream and connection costs a descriptor; take what the system allows.
void raiseDescriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

int serve(const ServerConfig& config)
{
    if (!QDir(config.dataDir).exists()) {
        printError(QStringLiteral("data folder %1 does not exist").arg(config.dataDir));
        return 2;
    }
    RequestLog log;
    if (!log.open(config.logFile)) {
        printError(QStringLiteral("cannot open log %1").arg(config.logFile));
        return 2;
    }
    raiseDescriptorLimit();

    // Signals are taken by sigwait below, never by a handler running on a worker thread.
    sigset_t handled;
    sigemptyset(&handled);
    sigaddset(&handled, SIGINT);
    sigaddset(&handled, SIGTERM);
    sigaddset(&handled, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &handled, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    DataStore store(config.dataDir);
    RateLimiter limiter(config.rateCapacity, config.ratePerSecond);
    FaultInjector faults;
    PushHub hub;
    PayloadCache cache(config.cacheBytes);
    store.setLog(&log);
    for (qint64 id : store.projects()) {
        hub.seed(id, store.latestVersion(id));
        store.recordVersions(id);
    }

    httplib::Server server;
    server.set_keep_alive_max_count(kKeepAliveRequests);
    server.set_keep_alive_timeout(kKeepAliveSeconds);
    HttpFront front(config, store, limiter, faults, hub, cache, log);
    front.install(server);

    ConnectionWorkers workers(server, config.threads, config.headerTimeoutMs, kKeepAliveSeconds);
    PushStreams streams(hub, faults, log);
    ConnectionGate gate(workers, streams, log, config.headerTimeoutMs);
    QString error;
    if (!gate.listen(config.host, config.port, error)) {
        printError(error);
        return 2;
    }
    const int port = gate.port();
    front.setBaseUrl(config.baseUrl.isEmpty()
                         ? QStringLiteral("http://%1:%2").arg(config.host).arg(port)
                         : config.baseUrl);

    httplib::Server admin;
    AdminFront adminFront(store, faults, hub, limiter, cache, log);
    int adminPort = 0;
    const bool adminOn = config.adminPort >= 0;
    if (adminOn) {
        adminFront.install(admin);
        // Admin stays on loopback whatever --host says: it can rewrite the data.
        if (!bindServer(admin, QStringLiteral("127.0.0.1"), config.adminPort, adminPort)) {
            printError(QStringLiteral("cannot listen on 127.0.0.1:%1").arg(config.adminPort));
            return 2;
        }
    }

    workers.start();
    if (!streams.start(error) || !gate.start(error)) {
        printError(error);
        workers.stop();
        return 1;
    }

    std::printf("listening on %s:%d\n", qPrintable(config.host), port);
    if (adminOn)
        std::printf("admin listening on 127.0.0.1:%d\n", adminPort);
    std::fflush(stdout);
    log.note(QStringLiteral("serving %1 on %2:%3")
                 .arg(QDir(config.dataDir).absolutePath(), config.host)
                 .arg(port));

    std::mutex stopMutex;
    std::condition_variable stopChanged;
    bool stopping = false;
    // Versions published by another process (the publish command) are noticed here, and
    // so is a published version whose file changed or went away.
    std::thread watcher([&] {
        std::unique_lock<std::mutex> lock(stopMutex);
        while (!stopChanged.wait_for(lock, std::chrono::milliseconds(config.rescanMs),
                                     [&] { return stopping; })) {
            lock.unlock();
            for (qint64 id : store.projects()) {
                store.recordVersions(id);
                hub.noteVersion(id, store.latestVersion(id));
            }
            lock.lock();
        }
    });
    std::thread adminThread([&] {
        if (adminOn)
            admin.listen_after_bind();
    });

    int signal = 0;
    while (true) {
        sigwait(&handled, &signal);
        if (signal != SIGHUP)
            break;
        // Log rotation: the rotated file keeps its name, new lines go to a new file.
        if (log.reopen())
            log.note(QStringLiteral("log reopened on SIGHUP"));
        else
            printError(QStringLiteral("cannot reopen log %1").arg(config.logFile));
    }
    log.note(QStringLiteral("stopping on signal %1").arg(signal));
    {
        std::lock_guard<std::mutex> lock(stopMutex);
        stopping = true;
    }
    stopChanged.notify_all();
    gate.stop();
    hub.stop();
    streams.stop();
    workers.stop();
    if (adminOn)
        admin.stop();
    adminThread.join();
    watcher.join();
    return 0;
}

}  // namespace

int main(int argc, char* argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    ServerConfig config;
    QString error;
    switch (ServerConfig::fromArguments(arguments, config, error)) {
        case ServerConfig::Parse::Help:
            std::fputs(qPrintable(ServerConfig::helpText()), stdout);
            return 0;
        case ServerConfig::Parse::Version:
            std::printf("kpellix-server %s\n", KPELLIX_VERSION_STRING);
            return 0;
        case ServerConfig::Parse::Error:
            printError(error + QStringLiteral(" (see --help)"));
            return 2;
        case ServerConfig::Parse::Run:
            break;
    }
    if (config.command == QLatin1String("publish"))
        return publish(config);
    if (config.command == QLatin1String("validate"))
        return validate(config);
    if (config.command == QLatin1String("versions"))
        return versions(config);
    if (config.command == QLatin1String("export"))
        return exportTree(config);
    return serve(config);
}
