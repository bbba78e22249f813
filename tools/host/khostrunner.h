// The "run" mode of kpellix-host: loads libkpellix.so, starts its manager inside this
// process's event loop, forwards push messages and filter changes, prints what the
// library does in plain progress lines, and quits through aboutToQuit on SIGINT/SIGTERM
// or after --run-for seconds.
#pragma once

#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QUrl>
#include <QVariantMap>

class KPellixManager;
namespace khost {
class KPushFollower;
}
class KSubscriptionPrinter;
class QFileSystemWatcher;
namespace khost {
class KConfigWatcher;
}

struct HostRunOptions
{
    qint64 runForMs = 0;  // 0: until a signal
    QUrl pushUrl;         // empty: host.json's, if any
    QList<QPair<qint64, qint64>> subscriptions;
    QList<QPair<qint64, QString>> keys;  // --watch-key
    QString libraryPath;                 // empty: found next to this program
    bool verbose = false;
};

class KHostRunner : public QObject
{
    Q_OBJECT
public:
    explicit KHostRunner(const HostRunOptions& options, QObject* parent = nullptr);
    ~KHostRunner() override;

    // Answers false (with a message printed) when the library cannot be loaded.
    bool start();
    // After the event loop ended.
    void shutdown();
    // A failure the run must end with exit code 1 for happened (the request lock could
    // not be taken for want of its file, the home or its store file went away).
    bool failed() const;

private:
    void checkHome();
    void installProgressObservers();
    void watchHostConfig();
    void reloadFilters();

    HostRunOptions m_options;
    void* m_library = nullptr;
    KPellixManager* m_manager = nullptr;
    void (*m_deleteManager)() = nullptr;
    khost::KPushFollower* m_push = nullptr;
    KSubscriptionPrinter* m_printer = nullptr;
    QFileSystemWatcher* m_watcher = nullptr;
    khost::KConfigWatcher* m_keys = nullptr;
    QVariantMap m_filters;
};

// Routes SIGINT and SIGTERM to QCoreApplication::quit() through the event loop.
void installQuitOnSignals();

// The library file: KPELLIX_LIBRARY, else ../lib/libkpellix.so next to this program.
QString defaultLibraryPath();
