// minimal-host: the smallest complete host of the kpellix library. It opens a host home,
// starts the library, prints the value of one configuration item (found by its key) and
// prints it again on every change, until it is stopped (Ctrl+C).
//
//   kpellix-host --home H init --server http://127.0.0.1:8080 --project 60
//   minimal-host H 60 feature.theme
#include <applib/kcoreapplication.h>
#include <khost/configuration/kconfigreader.h>
#include <khost/configuration/kconfigwatcher.h>
#include <khost/hostruntime.h>
#include <kpellix/kpellixmanager.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <optional>

#include <sys/socket.h>
#include <unistd.h>

namespace {

int g_signalFds[2] = {-1, -1};

void onSignal(int)
{
    // Only async-signal-safe work in a signal handler: the event loop does the rest.
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(g_signalFds[0], &byte, 1);
}

// Turns SIGINT and SIGTERM into a normal end of the event loop, so that the library is
// stopped and released below instead of the process being killed in the middle.
void quitOnSignals()
{
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalFds) != 0) {
        return;
    }
    auto* notifier =
        new QSocketNotifier(g_signalFds[1], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, QCoreApplication::instance(), []() {
        char byte = 0;
        [[maybe_unused]] const ssize_t got = ::read(g_signalFds[1], &byte, 1);
        QCoreApplication::quit();
    });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void print(const QString& key, const std::optional<QString>& value)
{
    std::printf("%s = %s\n", qPrintable(key), value ? qPrintable(*value) : "(not set)");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: minimal-host HOME PROJECT KEY\n");
        return 2;
    }
    const QString home = QString::fromLocal8Bit(argv[1]);
    bool ok = false;
    const qint64 project = QByteArray(argv[2]).toLongLong(&ok);
    const QString key = QString::fromLocal8Bit(argv[3]);
    if (!ok || project <= 0) {
        std::fprintf(stderr, "minimal-host: PROJECT must be a positive integer\n");
        return 2;
    }

    // The application object opens the host runtime on the home (store, settings, log).
    // A home it cannot use does not stop it; the runtime says so, and this host, which
    // reads its configuration from the store, has nothing to do without one.
    applib::KCoreApplication app(argc, argv, home);
    const khost::HostRuntime* runtime = khost::HostRuntime::current();
    if (!runtime || !runtime->storeIsOpen()) {
        std::fprintf(stderr, "minimal-host: cannot use the host home %s: %s\n", argv[1],
                     runtime ? qPrintable(runtime->storeOpenError()) : "no host runtime");
        return 1;
    }
    quitOnSignals();

    // The library keeps the projects of the home's master switch up to date from now on;
    // it stops by itself when the event loop ends.
    KPellixManager* manager = createPellixManager();
    manager->start();

    // Read once now (the value of the last run, or nothing on a fresh home), then on
    // every change the library stores.
    const khost::KConfigReader reader(project);
    print(key, reader.valueOfKey(key));
    khost::KConfigWatcher watcher(manager);
    watcher.subscribeKey(project, key, &app,
                         [key](const std::optional<QString>&, const std::optional<QString>& value) {
                             print(key, value);
                         });

    // Runs until SIGINT/SIGTERM ends the loop: the manager stops at aboutToQuit and is
    // released here.
    const int rc = app.exec();
    deletePellixManager();
    return rc;
}
