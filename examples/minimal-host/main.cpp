// minimal-host: the smallest complete host of the kpellix library. It opens a host home,
// starts the library, prints the value of one configuration item (found by its key) and
// prints it again on every change, until it is stopped (Ctrl+C).
//
//   kpellix-host --home H init --server http://127.0.0.1:8080 --project 60
//   minimal-host H 60 feature.theme
#include <applib/kcoreapplication.h>
#include <khost/configuration/kconfigreader.h>
#include <khost/configuration/kconfigwatcher.h>
#include <kpellix/kpellixmanager.h>

#include <cstdio>
#include <optional>

namespace {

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
    applib::KCoreApplication app(argc, argv, home);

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

    const int rc = app.exec();
    deletePellixManager();
    return rc;
}
