#include "khostrunner.h"

#include "khostcommands.h"
#include "ksubscriptionprinter.h"

#include <khost/configuration/kconfigwatcher.h>
#include <khost/hostruntime.h>
#include <khost/push/kpushfollower.h>
#include <kpellix/kpellixmanager.h>
#include <runlib/kcc.h>

#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QTimer>
#include <atomic>
#include <csignal>

namespace {

// The signal handler writes to index 0 and the event loop reads from index 1; both stay -1 until
// installQuitOnSignals() has made the pair.
int g_signalFds[2] = {-1, -1};

// Set from any thread that logs a failure the run must end with exit code 1 for.
std::atomic<bool> g_commandFailed{false};
std::atomic<bool> g_homeLost{false};

void onSignal(int)
{
    const char byte = 1;
    // Only async-signal-safe work here: the event loop does the rest.
    [[maybe_unused]] ssize_t written = ::write(g_signalFds[0], &byte, 1);
}

// Reads one value from the project's own store, "kpx_60_data" for project 60. The default is an
// invalid QVariant, which toString() turns into an empty text.
QString storeValue(qint64 projectId, const QString& key)
{
    runlib::kcc::ReadOptions options;
    options.store = QStringLiteral("kpx_%1_data").arg(projectId);
    return runlib::kcc::flushRead(key, QVariant(), options).toString();
}

// Turns the library's own log lines into progress lines a person can follow.
void progressFromLog(const QString& message)
{
    static const QRegularExpression line(
        QStringLiteral("^([A-Za-z]+::[A-Za-z]+)@\\d+, (?:error: )?projectId: (-?\\d+), (.*)$"));
    // The lock's own line names the project only through the lock key.
    static const QRegularExpression lockFailed(QStringLiteral(
        "^KPellixSemaphoare::tryLock@\\d+, kpx_request_semaphore_(-?\\d+) lock failed$"));
    static const QRegularExpression lockBroken(QStringLiteral(
        "^KPellixSemaphoare::tryLock@\\d+, (?:error: )?kpx_request_semaphore_(-?\\d+) lock failed: "
        "(.*)$"));
    const QRegularExpressionMatch broken = lockBroken.match(message);
    if (broken.hasMatch()) {
        printError(QStringLiteral("project %1: cannot take the request lock: %2")
                       .arg(broken.captured(1), broken.captured(2)));
        g_commandFailed = true;
        return;
    }
    const QRegularExpressionMatch refused = lockFailed.match(message);
    if (refused.hasMatch()) {
        printLine(QStringLiteral("project %1: another process holds the request lock")
                      .arg(refused.captured(1)));
        return;
    }
    const QRegularExpressionMatch match = line.match(message);
    if (!match.hasMatch()) {
        return;
    }
    const QString tag = match.captured(1);
    const QString project = match.captured(2);
    const QString text = match.captured(3);
    // Log lines of one project arrive from the main thread in order; this only decides
    // how a pair of related lines is printed.
    static thread_local QString lastTag;
    const QString previousTag = lastTag;
    lastTag = tag;
    if (tag == QLatin1String("KRequestWorkflow::start")) {
        printLine(QStringLiteral("project %1: took the request lock (%2)").arg(project, text));
    } else if (tag == QLatin1String("KProject::onConfigUpdated")) {
        printLine(QStringLiteral("project %1: woken: another process stored new configuration, "
                                 "timer aligned with its next request time")
                      .arg(project));
    } else if (tag == QLatin1String("KProject::onRequestTimeUpdated")) {
        // Also logged right after "config updated", which has already been reported.
        if (previousTag != QLatin1String("KProject::onConfigUpdated")) {
            printLine(QStringLiteral("project %1: woken: timer aligned with the next request time "
                                     "another process published")
                          .arg(project));
        }
    } else if (tag == QLatin1String("KCondictionalIdsUpdateTask::run") ||
               tag == QLatin1String("KIdsUpdateTask::run")) {
        printLine(QStringLiteral("project %1: %2").arg(project, text));
    }
}

void progressFromEvent(const QString& name, const QMap<QString, QString>& fields)
{
    const QString project = fields.value(QStringLiteral("project_id"));
    if (name == QLatin1String("kpellix_probe")) {
        printLine(QStringLiteral("project %1: probe: %2, remote version %3 %4")
                      .arg(project, fields.value("result"), fields.value("remote_config_version"),
                           fields.value("error") == QLatin1String("NoError")
                               ? QString()
                               : QStringLiteral("(%1: %2)")
                                     .arg(fields.value("error"), fields.value("error_detail"))));
    } else if (name == QLatin1String("kpellix_configdownload")) {
        printLine(QStringLiteral("project %1: downloaded %2 configuration in %3 ms: %4")
                      .arg(project, fields.value("download_method"), fields.value("time_spent"),
                           fields.value("error")));
    } else if (name == QLatin1String("kpellix_configresolving")) {
        printLine(QStringLiteral("project %1: %2 document checked: %3 %4")
                      .arg(project, fields.value("download_method"), fields.value("error"),
                           fields.value("error_detail")));
    } else if (name == QLatin1String("kpellix_localupdate")) {
        const qint64 pid = project.toLongLong();
        const QString method = fields.value("update_method");
        if (method == QLatin1String("OverwriteAll") || method == QLatin1String("PartialUpdate")) {
            printLine(QStringLiteral("project %1: stored configuration (%2, %3): version %4, "
                                     "%5 modules, %6 module groups, %7 item bytes")
                          .arg(project, method, fields.value("result"),
                               storeValue(pid, "config/ver"), storeValue(pid, "config/mcount"),
                               storeValue(pid, "config/mgcount"), storeValue(pid, "config/len")));
        } else {
            printLine(QStringLiteral("project %1: stored ids (%2, %3), ids version %4")
                          .arg(project, method, fields.value("result"),
                               fields.value("remote_ids_version")));
        }
    } else if (name == QLatin1String("kpellix_requestworkflowevent")) {
        printLine(QStringLiteral("project %1: %2 workflow ended (%3), tasks %4, %5 ms")
                      .arg(project, fields.value("request_type"), fields.value("terminating_cause"),
                           fields.value("task_path"), fields.value("time_spent")));
    }
}

}  // namespace

QString defaultLibraryPath()
{
    const QString fromEnv = qEnvironmentVariable("KPELLIX_LIBRARY");
    if (!fromEnv.isEmpty()) {
        return fromEnv;
    }
    // The library by its versioned name (what the runtime package holds; the unversioned
    // link is a development file), in the installation's library folder as seen from
    // this program, then in the build tree's, then wherever the dynamic linker finds it.
    const QDir here(QCoreApplication::applicationDirPath());
    for (const QString& dir : {QStringLiteral(KPELLIX_TOOLS_TO_LIBDIR), QStringLiteral("../lib")}) {
        const QString beside = here.filePath(dir + QStringLiteral("/" KPELLIX_LIBRARY_FILE));
        if (QFileInfo::exists(beside)) {
            return QFileInfo(beside).canonicalFilePath();
        }
    }
    return QStringLiteral(KPELLIX_LIBRARY_FILE);
}

void installQuitOnSignals()
{
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalFds) != 0) {
        return;
    }
    auto* notifier =
        new QSocketNotifier(g_signalFds[1], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, QCoreApplication::instance(), []() {
        char byte = 0;
        [[maybe_unused]] ssize_t got = ::read(g_signalFds[1], &byte, 1);
        QCoreApplication::quit();
    });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

KHostRunner::KHostRunner(const HostRunOptions& options, QObject* parent)
    : QObject(parent), m_options(options)
{
}

// Does not stop the manager, so shutdown() has to run first. The printer, push client and watcher
// are children and go with this object.
KHostRunner::~KHostRunner() = default;

void KHostRunner::installProgressObservers()
{
    // Observers run on whatever thread logs or posts; printLine is a single flushed write.
    khost::HostRuntime::current()->setLogObserver(
        [verbose = m_options.verbose](bool, const QString& message) {
            if (verbose) {
                printLine(message);
            }
            progressFromLog(message);
        });
    khost::HostRuntime::current()->setEventObserver(progressFromEvent);
}

bool KHostRunner::start()
{
    // Serving without a store would only pretend to keep configuration.
    if (!storeUsable()) {
        return false;
    }
    const QString path =
        m_options.libraryPath.isEmpty() ? defaultLibraryPath() : m_options.libraryPath;
    m_library = ::dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!m_library) {
        printError(
            QStringLiteral("cannot load %1: %2").arg(path, QString::fromLocal8Bit(::dlerror())));
        return false;
    }
    auto create =
        reinterpret_cast<CreatePellixManagerFn>(::dlsym(m_library, "createPellixManager"));
    m_deleteManager =
        reinterpret_cast<DeletePellixManagerFn>(::dlsym(m_library, "deletePellixManager"));
    if (!create || !m_deleteManager) {
        printError(QStringLiteral("%1 does not export the manager entry points").arg(path));
        return false;
    }
    installProgressObservers();
    m_manager = create();
    printLine(QStringLiteral("host started on %1").arg(khost::HostRuntime::current()->home()));
    m_manager->start();

    m_printer = new KSubscriptionPrinter(this);
    for (const auto& subscription : m_options.subscriptions) {
        m_manager->subscribe(subscription.first, subscription.second, m_printer,
                             QStringLiteral("1onSubscriptionUpdated(qint64,qint64)"));
        printLine(QStringLiteral("subscribed to project %1 module %2")
                      .arg(subscription.first)
                      .arg(subscription.second));
    }
    if (!m_options.keys.isEmpty()) {
        m_keys = new khost::KConfigWatcher(m_manager, this);
        const auto text = [](const std::optional<QString>& value) {
            return value ? QStringLiteral("\"%1\"").arg(*value) : QStringLiteral("(absent)");
        };
        for (const auto& key : qAsConst(m_options.keys)) {
            const qint64 projectId = key.first;
            const QString name = key.second;
            m_keys->subscribeKey(projectId, name, this,
                                 [projectId, name, text](const std::optional<QString>& old,
                                                         const std::optional<QString>& now) {
                                     printLine(QStringLiteral("key: project %1 %2: %3 -> %4")
                                                   .arg(projectId)
                                                   .arg(name, text(old), text(now)));
                                 });
            printLine(QStringLiteral("watching project %1 key %2").arg(projectId).arg(name));
        }
    }
    // The application follows host.json's push URL by itself; --push names another.
    m_push = khost::KPushFollower::applicationFollower();
    if (!m_options.pushUrl.isEmpty()) {
        if (m_push && m_push->url() != m_options.pushUrl) {
            m_push->stop();
            m_push->setUrl(m_options.pushUrl);
        } else if (!m_push) {
            m_push = new khost::KPushFollower(m_options.pushUrl, nullptr, this);
        }
    }
    if (m_push) {
        // The library is loaded privately: the follower cannot find its manager alone.
        m_push->setManager(m_manager);
        connect(m_push, &khost::KPushFollower::stateChanged, this,
                [](khost::KPushFollower::State, const QString& line) { printLine(line); });
        connect(
            m_push, &khost::KPushFollower::messageReceived, this,
            [](const KPellixRawMessage& message) {
                printLine(QStringLiteral("push message: %1").arg(QString::fromUtf8(message.data)));
            });
        connect(m_push, &khost::KPushFollower::checkRequested, this,
                [](const QList<qint64>& projects) {
                    QStringList ids;
                    for (qint64 id : projects) {
                        ids.append(QString::number(id));
                    }
                    printLine(QStringLiteral("push stream: asked the library to check project "
                                             "%1 for what was published meanwhile")
                                  .arg(ids.join(QLatin1Char(','))));
                });
        // Printed so that a person (or a test) knows when a published version can no
        // longer be missed by this host.
        connect(m_push, &khost::KPushFollower::subscribed, this, [](const QString& projects) {
            printLine(QStringLiteral("push stream subscribed: %1").arg(projects));
        });
        m_push->start();
    }
    watchHostConfig();
    // A home removed or replaced under a running host: everything it would still store
    // goes to files nobody opens again. Two stat() calls a second find that.
    auto* homeCheck = new QTimer(this);
    // Whole seconds are precise enough, and a very coarse timer wakes the thread once per
    // period: Qt 6 wakes a coarse one twice now and then (the poll returns just before
    // the due time, and the loop polls once more).
    homeCheck->setTimerType(Qt::VeryCoarseTimer);
    connect(homeCheck, &QTimer::timeout, this, &KHostRunner::checkHome);
    homeCheck->start(1000);
    if (m_options.runForMs > 0) {
        QTimer::singleShot(static_cast<int>(m_options.runForMs), QCoreApplication::instance(),
                           &QCoreApplication::quit);
    }
    return true;
}

void KHostRunner::checkHome()
{
    const QString lost = khost::HostRuntime::current()->homeLost();
    if (lost.isEmpty() || g_homeLost.exchange(true)) {
        return;
    }
    printError(QStringLiteral("%1; stopping the host").arg(lost));
    g_commandFailed = true;
    QCoreApplication::quit();
}

bool KHostRunner::failed() const
{
    return g_commandFailed.load();
}

void KHostRunner::watchHostConfig()
{
    m_filters = khost::HostRuntime::current()->config().filters;
    m_watcher = new QFileSystemWatcher(this);
    // host.json is replaced on save, so the folder is watched and the file re-added.
    m_watcher->addPath(khost::HostRuntime::current()->home());
    connect(m_watcher, &QFileSystemWatcher::directoryChanged, this, &KHostRunner::reloadFilters);
}

void KHostRunner::reloadFilters()
{
    // Read as the runtime reads it at open: never blocking on a FIFO in the file's place.
    QStringList ignored;
    const khost::HostConfig fresh =
        khost::HostConfig::readFile(khost::HostRuntime::current()->hostJsonPath(), ignored);
    if (fresh.filters == m_filters) {
        return;
    }
    const QVariantMap previous = m_filters;
    m_filters = fresh.filters;
    for (auto it = fresh.filters.cbegin(); it != fresh.filters.cend(); ++it) {
        if (previous.value(it.key()) != it.value()) {
            printLine(QStringLiteral("project %1: filters changed").arg(it.key()));
            khost::HostRuntime::current()->setFilters(it.key().toLongLong(), it.value().toMap());
        }
    }
}

void KHostRunner::shutdown()
{
    checkHome();
    // The watcher holds the manager: it ends first.
    delete m_keys;
    m_keys = nullptr;
    if (m_push) {
        m_push->stop();
        m_push->setManager(nullptr);
    }
    if (m_deleteManager) {
        m_deleteManager();
        m_manager = nullptr;
    }
    khost::HostRuntime::current()->setLogObserver({});
    khost::HostRuntime::current()->setEventObserver({});
    printLine(QStringLiteral("host stopped"));
    // The library stays loaded: Qt keeps references to its meta-objects until exit.
}
