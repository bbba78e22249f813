// kpellix-server: the reference configuration service (see README.md).
#include "admin/adminfront.h"
#include "admin/faultinjector.h"
#include "api/httpfront.h"
#include "api/jsonreply.h"
#include "console/adminaccess.h"
#include "console/admintokens.h"
#include "console/auditlog.h"
#include "console/consolefront.h"
#include "console/streamcensus.h"
#include "console/trafficwindow.h"
#include "data/announcementlog.h"
#include "data/datastore.h"
#include "data/payloadcache.h"
#include "data/sourceconfig.h"
#include "export/nchanconfig.h"
#include "export/staticexport.h"
#include "http/httpmetrics.h"
#include "http/httprequest.h"
#include "http/httpresponse.h"
#include "http/httproutes.h"
#include "http/httpserver.h"
#include "http/ratelimiter.h"
#include "http/requestlog.h"
#include "push/nchanpublisher.h"
#include "push/pushhub.h"
#include "serverconfig.h"
#include "signing/signingkey.h"
#include "signing/statementsigner.h"

#include <kpellix/kpellixversion.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <thread>

using namespace kserver;

namespace {

// How long a kept-alive connection may stay idle between requests.
constexpr int kKeepAliveMs = 5000;
// Publish bodies are whole source documents.
constexpr qint64 kAdminMaxBody = 16 * 1024 * 1024;
// How often the announcement log is looked at for what to hand to nchan (one stat()).
constexpr int kNchanPollMs = 50;

void printError(const QString& text)
{
    std::fprintf(stderr, "kpellix-server: %s\n", qPrintable(text));
}

void printWarnings(const QStringList& warnings)
{
    for (const QString& warning : warnings)
        std::fprintf(stderr, "kpellix-server: warning: %s\n", qPrintable(warning));
}

// Announces the latest version of every project on push (through the data folder's
// announcement log, which the running servers follow).
bool announceLatest(const DataStore& store, const QList<qint64>& projects, QString& error)
{
    AnnouncementLog log(store.dataDir());
    // Projects without a published version are passed over. The first failure ends the loop, and
    // announcements made before it are not taken back.
    for (qint64 project : projects) {
        const qint64 latest = store.latestVersion(project);
        Announcement made;
        if (latest <= 0)
            continue;
        if (!log.announce(project, latest, made, error))
            return false;
        // An id of 0 is not reported as an announcement, so a project can succeed here without a
        // printed line.
        if (made.id != 0)
            std::printf("announced project %lld version %lld\n", static_cast<long long>(project),
                        static_cast<long long>(latest));
    }
    return true;
}

// Writes the static tree and, when asked, the nginx configuration. The lines are collected and
// printed at the end, so a failure in either step prints no success text here.
bool runExport(const ServerConfig& config, const DataStore& store, const StatementSigner& signer,
               QString& error)
{
    QStringList lines;
    if (!StaticExport::run(config, store, signer, lines, error))
        return false;
    if (config.nchanExport) {
        if (!NchanConfig::write(config.outDir, config.nchanRedis, error))
            return false;
        lines.append(QStringLiteral("wrote the nginx configuration for push through nchan%1")
                         .arg(config.nchanRedis.isEmpty()
                                  ? QString()
                                  : QStringLiteral(" with Redis ") + config.nchanRedis));
    }
    for (const QString& line : lines)
        std::printf("%s\n", qPrintable(line));
    return true;
}

// The private key goes to a file only; what is printed is public.
int keygen(const ServerConfig& config)
{
    SigningKey key;
    QString privatePath, publicPath, error;
    if (!SigningKey::generate(config.outDir, key, privatePath, publicPath, error)) {
        printError(error);
        return 1;
    }
    // The temporary byte arrays behind qPrintable() and constData() live until printf returns, so
    // the pointers are valid for the call. Of the private key only the path is printed.
    std::printf(
        "key id %s\nprivate key %s (keep it secret)\npublic key %s\n"
        "host.json: \"signing\": {\"keys\": {\"%s\": \"%s\"}, \"required\": true}\n",
        qPrintable(key.id()), qPrintable(privatePath), qPrintable(publicPath), qPrintable(key.id()),
        key.publicKey().toBase64().constData());
    return 0;
}

// False means the error is already printed, and the callers leave with exit code 2. Signing time
// and validity are set only after the keys have loaded.
bool loadSigner(const ServerConfig& config, StatementSigner& signer)
{
    QString error;
    if (!signer.load(config.signingKeys, error)) {
        printError(error);
        return false;
    }
    signer.setSigningTime(config.signingTimeMs);
    signer.setValiditySeconds(config.signatureValiditySec);
    return true;
}

// Stores the source file as a version of the project and, when an output folder is set, exports
// and announces it. Exit code 2 means the source file or the signing keys could not be loaded, 1
// that publishing, exporting or announcing failed.
int publish(const ServerConfig& config)
{
    QFile file(config.sourceFile);
    if (!file.open(QIODevice::ReadOnly)) {
        printError(QStringLiteral("cannot read %1").arg(config.sourceFile));
        return 2;
    }
    DataStore store(config.dataDir);
    DataStore::Publish published;
    published.allowEmpty = config.allowEmpty;
    QString error;
    if (!store.publish(config.projectId, file.readAll(), published, error)) {
        printError(QStringLiteral("%1: %2").arg(config.sourceFile, error));
        return 1;
    }
    printWarnings(published.warnings);
    std::printf("published project %lld version %lld\n", static_cast<long long>(config.projectId),
                static_cast<long long>(published.version));
    // The CDN form: the version is servable where the clients probe once it is exported,
    // and only then announced.
    if (!config.outDir.isEmpty()) {
        // A piped stdout is buffered, so the line about the published version is pushed out before
        // the export, which may take long or fail.
        std::fflush(stdout);
        StatementSigner signer;
        if (!loadSigner(config, signer))
            return 2;
        // The order of the two calls matters: || stops at a failed export, so a version that could
        // not be exported is not announced. Nothing here takes back the publish itself.
        if (!runExport(config, store, signer, error) ||
            !announceLatest(store, {config.projectId}, error)) {
            printError(error);
            return 1;
        }
    }
    return 0;
}

// Checks a source file by parsing it. With a data folder and a project id it is also checked
// against that project, and warnings from this are printed without changing the exit code.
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
    // Against the current version of a project: what publishing it would remove.
    if (!config.dataDir.isEmpty() && config.projectId > 0) {
        DataStore store(config.dataDir);
        QStringList warnings;
        if (!store.checkNext(config.projectId, parsed, config.allowEmpty, warnings, error)) {
            printError(QStringLiteral("%1: %2").arg(config.sourceFile, error));
            return 1;
        }
        printWarnings(warnings);
    }
    std::printf("%s: valid, %d modules, %d module groups, %d i18n entries\n",
                qPrintable(config.sourceFile), int(parsed.modules.size()),
                int(parsed.moduleGroups.size()), int(parsed.i18n.size()));
    return 0;
}

// The text is in UTC whatever the machine's time zone: 0 gives 1970-01-01T00:00:00.000Z.
QString timeText(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
}

int versions(const ServerConfig& config)
{
    DataStore store(config.dataDir);
    const QList<qint64> all = store.versionFiles(config.projectId);
    // Called for its effect and not its result, and before the loop below asks for refusals and
    // records.
    store.versions(config.projectId);  // accepts (or refuses) every file
    if (all.isEmpty()) {
        printError(QStringLiteral("project %1 has no published version in %2")
                       .arg(config.projectId)
                       .arg(config.dataDir));
        return 1;
    }
    std::printf("%-10s %12s  %-64s  %s\n", "version", "bytes", "sha256", "published (UTC)");
    for (qint64 version : all) {
        const QFileInfo info(store.versionFile(config.projectId, version));
        const QString refusal = store.refusal(config.projectId, version);
        const VersionRecord record = store.record(config.projectId, version);
        QString when;
        // The first case that fits wins: a refused file shows its reason even if a publish time is
        // recorded, and a file with neither time shows as unknown.
        if (!refusal.isEmpty())
            when = QStringLiteral("REFUSED: ") + refusal;
        else if (record.publishedMs > 0)
            when = timeText(record.publishedMs);
        else if (record.adoptedMs > 0)
            when = QStringLiteral("unknown (found unrecorded, pinned %1)")
                       .arg(timeText(record.adoptedMs));
        else
            when = QStringLiteral("unknown");
        std::printf("%-10lld %12lld  %-64s  %s\n", static_cast<long long>(version),
                    static_cast<long long>(info.size()),
                    record.sha256.isEmpty() ? "-" : record.sha256.constData(), qPrintable(when));
    }
    return 0;
}

int exportTree(const ServerConfig& config)
{
    // Checked before the store is opened, so a mistyped path ends with an error and not with an
    // export of nothing.
    if (!QDir(config.dataDir).exists()) {
        printError(QStringLiteral("data folder %1 does not exist").arg(config.dataDir));
        return 2;
    }
    DataStore store(config.dataDir);
    StatementSigner signer;
    if (!loadSigner(config, signer))
        return 2;
    QString error;
    // As in publish(), announcing follows a successful export. Here it covers all projects of the
    // store and happens only with announceExport.
    if (!runExport(config, store, signer, error) ||
        (config.announceExport && !announceLatest(store, store.projects(), error))) {
        printError(error);
        return 1;
    }
    return 0;
}

// Every open push stream and connection costs a descriptor; take what the system allows.
void raiseDescriptorLimit()
{
    // Raises the soft limit to the hard one, which needs no privileges: with 1024 and 524288 the
    // process ends up with 524288. A failure is ignored, and the server then runs with the old
    // limit.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Runs the service until SIGINT or SIGTERM. The parts are built and wired first, then the ports
// are bound, then the servers start. Exit code 2 means the setup failed, 1 that a server could not
// start, 0 a normal stop. Many parts hold references to earlier ones, and locals are destroyed in
// reverse order, so moving a declaration can leave a dangling reference.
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
    StatementSigner signer;
    if (!loadSigner(config, signer))
        return 2;

    // Signals are taken by sigwait below, never by a handler running on a worker thread.
    sigset_t handled;
    sigemptyset(&handled);
    sigaddset(&handled, SIGINT);
    sigaddset(&handled, SIGTERM);
    sigaddset(&handled, SIGHUP);
    // New threads inherit the signal mask, so this has to come before threads are started.
    // Otherwise a signal could reach a thread that does not block it and end the process without
    // the orderly stop.
    pthread_sigmask(SIG_BLOCK, &handled, nullptr);
    // Writing to a connection the peer has closed would otherwise end the process. With the signal
    // ignored, the write fails with EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);

    DataStore store(config.dataDir);
    RateLimiter limiter(config.rateCapacity, config.ratePerSecond);
    FaultInjector faults;
    PushHub hub;
    PayloadCache cache(config.cacheBytes);
    store.setLog(&log);
    AnnouncementLog announcements(config.dataDir);
    hub.setAnnounceServed(config.announceServed);
    hub.attachLog(&announcements);
    // A version published while no server ran is announced now (and to every stream that
    // opens from now on, in its greeting).
    for (qint64 id : store.projects()) {
        store.recordVersions(id);
        hub.noteVersion(id, store.latestVersion(id));
    }

    HttpFront front(config, store, limiter, faults, hub, cache, log);
    TrafficWindow traffic;
    StreamCensus census;
    HttpLimits limits;
    limits.headTimeoutMs = config.headerTimeoutMs;
    limits.keepAliveMs = kKeepAliveMs;
    limits.maxBodyBytes = config.maxBodyBytes;
    limits.maxConnections = config.maxConnections;
    limits.maxPerAddress = config.maxPerAddress;
    // The loops never block, so more of them than cores only adds switches.
    const int loops = qBound(1, config.threads,
                             static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
    // With 16 configured threads on 4 cores the bound above gives 4 loops, and with 0 threads it
    // gives 1; hardware_concurrency() may return 0, which max() lifts to 1. The callbacks capture
    // locals by reference, so the server must be stopped before those go away.
    HttpServer server(
        limits, loops,
        [&front](const HttpRequest& req, HttpResponse& res) { front.handle(req, res); },
        [&front, &traffic, &census](const HttpRequest& req, const HttpResponse& res, double ms) {
            front.logged(req, res, ms);
            traffic.record(HttpFront::endpointOf(req.path), res.status,
                           std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count());
            // An ordinary answer has no stream and is not noted in the census.
            if (res.stream)
                census.note(res.stream);
        },
        log);
    server.attachHub(hub);
    HttpMetrics metrics;
    front.setMetrics(&metrics);
    // Gauges are passed as functions, so a value is read when it is asked for and need not be
    // updated at each change.
    metrics.addGauge("kpellix_push_streams_open", "Push streams open now.",
                     [&server] { return server.openStreams(); });
    metrics.addGauge("kpellix_http_connections_open", "Client connections open now.",
                     [&server] { return server.openConnections(); });
    metrics.addGauge("kpellix_payload_cache_bytes", "Bytes of encoded payloads kept in memory.",
                     [&cache] { return static_cast<double>(cache.bytes()); });
    metrics.addGauge("kpellix_payload_cache_entries", "Encoded payloads kept in memory.",
                     [&cache] { return static_cast<double>(cache.size()); });
    front.setSigner(&signer);
    QString error;
    // Binding comes before setBaseUrl(), because the default base URL needs the real port: if port
    // 0 is configured, the system picks one and server.port() tells which.
    if (!server.listen(config.host, config.port, error)) {
        printError(error);
        return 2;
    }
    const int port = server.port();
    front.setBaseUrl(config.baseUrl.isEmpty()
                         ? QStringLiteral("http://%1:%2").arg(config.host).arg(port)
                         : config.baseUrl);

    // A negative port turns the admin side off. 0 counts as on, and the real port is read back
    // after binding.
    const bool adminOn = config.adminPort >= 0;
    // Every admin request needs a token: without a token file of the operator's the
    // server makes one for itself in the data folder (its path is printed, never the token).
    AdminTokens tokens;
    QString tokenFile = config.adminTokenFile;
    if (adminOn) {
        bool created = false;
        if (tokenFile.isEmpty()) {
            tokenFile = QDir(config.dataDir).absoluteFilePath(QStringLiteral("admin-token"));
            if (!AdminTokens::ensureDefault(tokenFile, created, error)) {
                printError(error);
                return 2;
            }
        }
        // Also runs for a file made a moment ago, so the tokens in use come from the file in both
        // cases.
        if (!tokens.load(tokenFile, error)) {
            printError(error);
            return 2;
        }
        // A file created in this run is reported. An existing one is checked for group and other
        // access, so mode 0640 brings a warning and 0600 does not. The warning does not stop the
        // start.
        if (created)
            log.note(QStringLiteral("created the admin token file %1").arg(tokenFile));
        else if (QFileInfo(tokenFile).permissions() &
                 (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther))
            log.note(QStringLiteral("warning: the admin token file %1 is open to other users")
                         .arg(tokenFile));
    }
    AdminAccess access(tokens);
    AuditLog audit(config.dataDir);
    ConsoleFront console(config, store, hub, access, audit, traffic, census);
    AdminFront adminFront(store, faults, hub, limiter, cache, log);
    // One table for both fronts: their routes and /metrics are added before the admin server
    // starts, and its callback passes the table to the console with each request.
    HttpRoutes adminRoutes;
    adminFront.install(adminRoutes);
    adminFront.setMetrics(&metrics);
    console.install(adminRoutes);
    console.setMetrics(&metrics);
    console.setStreamCounter([&server]() { return server.openStreams(); });
    adminFront.setPublishedHook([&console](const HttpRequest& req, qint64 project, qint64 version) {
        console.notePublished(req, project, version);
    });
    // On the operator's loopback side only, like the rest of the admin interface.
    adminRoutes.Get("/metrics", [&metrics](const HttpRequest&, HttpResponse& res) {
        const QByteArray text = metrics.text();
        res.set_content(text.constData(), static_cast<size_t>(text.size()),
                        "text/plain; version=0.0.4; charset=utf-8");
    });
    HttpLimits adminLimits;
    adminLimits.headTimeoutMs = config.headerTimeoutMs;
    adminLimits.keepAliveMs = kKeepAliveMs;
    adminLimits.maxBodyBytes = kAdminMaxBody;
    adminLimits.maxConnections = 256;
    HttpServer admin(
        adminLimits, 1,
        [&adminRoutes, &console](const HttpRequest& req, HttpResponse& res) {
            console.handle(req, res, adminRoutes);
        },
        [&adminFront](const HttpRequest& req, const HttpResponse& res, double ms) {
            adminFront.logged(req, res, ms);
        },
        log);
    adminFront.setStreamCounter([&server]() { return server.openStreams(); });
    int adminPort = 0;
    if (adminOn) {
        // Admin stays on loopback whatever --host says: it can rewrite the data.
        if (!admin.listen(QStringLiteral("127.0.0.1"), config.adminPort, error)) {
            printError(error);
            return 2;
        }
        adminPort = admin.port();
    }

    // If the admin server fails to start, the public one is already running, so it is stopped
    // before leaving. The && keeps an admin side that is off from being started.
    if (!server.start(error) || (adminOn && !admin.start(error))) {
        printError(error);
        server.stop();
        return 1;
    }

    std::printf("listening on %s:%d\n", qPrintable(config.host), port);
    if (adminOn) {
        std::printf("admin token file %s\n", qPrintable(QFileInfo(tokenFile).absoluteFilePath()));
        std::printf("admin listening on 127.0.0.1:%d\n", adminPort);
    }
    // Stdout may be a buffered pipe. Without the flush, a parent process waiting for these lines
    // might not see them while the server runs.
    std::fflush(stdout);
    log.note(QStringLiteral("serving %1 on %2:%3")
                 .arg(QDir(config.dataDir).absolutePath(), config.host)
                 .arg(port));
    if (!signer.isEmpty())
        log.note(QStringLiteral("signing with key %1").arg(signer.keyIds().join(QLatin1Char(' '))));

    // The deployment where nginx holds the streams: announcements go to its pub/sub module.
    NchanPublisher nchan(config.dataDir, config.nchanPublishUrls);
    // Without URLs the publisher is built but not started. The stop() at the end is called in both
    // cases.
    if (!config.nchanPublishUrls.isEmpty()) {
        nchan.setNote([&log](const QString& line) { log.note(line); });
        nchan.start(kNchanPollMs);
        log.note(QStringLiteral("publishing announcements to nchan at %1")
                     .arg(config.nchanPublishUrls.join(QLatin1Char(' '))));
    }

    std::mutex stopMutex;
    std::condition_variable stopChanged;
    bool stopping = false;
    // Versions published by another process (the publish command) are noticed here, and
    // so is a published version whose file changed or went away.
    std::thread watcher([&] {
        std::unique_lock<std::mutex> lock(stopMutex);
        // Returns false after rescanMs without a stop, which leads to one more scan. Once stopping
        // is set and notified it returns true without waiting out the interval.
        while (!stopChanged.wait_for(lock, std::chrono::milliseconds(config.rescanMs),
                                     [&] { return stopping; })) {
            // The scan runs unlocked, so the main thread can set stopping without waiting for file
            // access. wait_for needs the lock held again, hence the lock() at the end.
            lock.unlock();
            for (qint64 id : store.projects()) {
                store.recordVersions(id);
                // A positive result is counted as a publish. The loop at startup ignores the
                // result, so what it notes is not counted here.
                if (hub.noteVersion(id, store.latestVersion(id)) > 0)
                    metrics.notePublish();
            }
            hub.refresh();  // what other processes on the folder announced
            lock.lock();
        }
    });

    int signal = 0;
    while (true) {
        // The handled signals are blocked, so they stay pending until this call takes them. SIGHUP
        // goes round the loop again, while SIGINT and SIGTERM leave it.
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
        // Set under the mutex, so the change cannot fall between the watcher's check and its sleep
        // and be missed.
        std::lock_guard<std::mutex> lock(stopMutex);
        stopping = true;
    }
    stopChanged.notify_all();
    // The admin side goes first, so that no publish comes in through it while the rest shuts down.
    admin.stop();
    hub.stop();
    server.stop();
    // Must come before the locals are destroyed: the watcher uses the store, the hub and the
    // metrics, and destroying a std::thread that was not joined ends the process. A scan under way
    // is finished first.
    watcher.join();
    nchan.stop();
    return 0;
}

}  // namespace

// Sets the file mask, parses the arguments and hands over to one command, whose result is the exit
// code. umask() can only be read by setting it, hence the two calls: 002 becomes 022 and 077 stays
// 077.
int main(int argc, char* argv[])
{
    // Whatever umask the operator runs with, nothing this program writes (data folder,
    // export tree, nginx configuration, request log) becomes writable by group or others.
    umask(umask(0) | 022);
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
    if (config.command == QLatin1String("keygen"))
        return keygen(config);
    // Reached for a command not named above, so serving is the default.
    return serve(config);
}
