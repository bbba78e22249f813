// kpellix-server: the reference configuration service (see README.md).
#include "adminfront.h"
#include "datastore.h"
#include "faultinjector.h"
#include "httpfront.h"
#include "payloadcache.h"
#include "pushhub.h"
#include "ratelimiter.h"
#include "requestlog.h"
#include "serverconfig.h"

#include <httplib.h>
#include <kpellix/kpellixversion.h>

#include <QDir>
#include <QFile>
#include <QStringList>

#include <pthread.h>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <thread>

using namespace kserver;

namespace {

int publish(const ServerConfig& config)
{
    QFile file(config.sourceFile);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "kpellix-server: cannot read %s\n", qPrintable(config.sourceFile));
        return 2;
    }
    DataStore store(config.dataDir);
    qint64 version = 0;
    QString error;
    if (!store.publish(config.projectId, file.readAll(), version, error)) {
        std::fprintf(stderr, "kpellix-server: %s\n", qPrintable(error));
        return 1;
    }
    std::printf("published project %lld version %lld\n", static_cast<long long>(config.projectId),
                static_cast<long long>(version));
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

int serve(const ServerConfig& config)
{
    if (!QDir(config.dataDir).exists()) {
        std::fprintf(stderr, "kpellix-server: data folder %s does not exist\n",
                     qPrintable(config.dataDir));
        return 2;
    }
    RequestLog log;
    if (!log.open(config.logFile)) {
        std::fprintf(stderr, "kpellix-server: cannot open log %s\n", qPrintable(config.logFile));
        return 2;
    }

    // Signals are taken by sigwait below, never by a handler running on a worker thread.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    DataStore store(config.dataDir);
    RateLimiter limiter(config.rateCapacity, config.ratePerSecond);
    FaultInjector faults;
    PushHub hub;
    PayloadCache cache;
    for (qint64 id : store.projects())
        hub.seed(id, store.latestVersion(id));

    const int threads = config.threads;
    httplib::Server server;
    server.new_task_queue = [threads] {
        return new httplib::ThreadPool(static_cast<size_t>(threads));
    };
    HttpFront front(config, store, limiter, faults, hub, cache, log);
    front.install(server);
    int port = 0;
    if (!bindServer(server, config.host, config.port, port)) {
        std::fprintf(stderr, "kpellix-server: cannot listen on %s:%d\n", qPrintable(config.host),
                     config.port);
        return 2;
    }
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
            std::fprintf(stderr, "kpellix-server: cannot listen on 127.0.0.1:%d\n",
                         config.adminPort);
            return 2;
        }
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
    // Versions published by another process (the publish command) are noticed here.
    std::thread watcher([&] {
        std::unique_lock<std::mutex> lock(stopMutex);
        while (!stopChanged.wait_for(lock, std::chrono::milliseconds(config.rescanMs),
                                     [&] { return stopping; })) {
            lock.unlock();
            for (qint64 id : store.projects())
                hub.noteVersion(id, store.latestVersion(id));
            lock.lock();
        }
    });
    std::thread mainThread([&] { server.listen_after_bind(); });
    std::thread adminThread([&] {
        if (adminOn)
            admin.listen_after_bind();
    });

    int signal = 0;
    sigwait(&stopSignals, &signal);
    log.note(QStringLiteral("stopping on signal %1").arg(signal));
    {
        std::lock_guard<std::mutex> lock(stopMutex);
        stopping = true;
    }
    stopChanged.notify_all();
    hub.stop();
    server.stop();
    if (adminOn)
        admin.stop();
    mainThread.join();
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
    if (arguments.value(1) == QLatin1String("--version"))
        return std::printf("kpellix-server %s\n", KPELLIX_VERSION_STRING) < 0 ? 1 : 0;
    ServerConfig config;
    QString error;
    bool help = false;
    if (!ServerConfig::fromArguments(arguments, config, error, help)) {
        if (help) {
            std::fputs(qPrintable(ServerConfig::helpText()), stdout);
            return 0;
        }
        std::fprintf(stderr, "kpellix-server: %s\n", qPrintable(error));
        return 2;
    }
    return config.command == QLatin1String("publish") ? publish(config) : serve(config);
}
