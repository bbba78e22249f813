// A second host process for the cross-process notify tests: opens the host runtime on
// the given home and, by mode, watches a project's notify record, writes records in a
// row, or runs commands read from stdin. Every line it prints is flushed at once.
//
//   notifyhelper --home DIR --project ID --mode watch
//       prints "ready", then per change "requestTimeUpdated T" / "configUpdated T", and
//       after every wake-up of its channel "wake T V I" (the cached record, printed
//       after the change handler of that wake-up has run). Ends when stdin closes.
//   notifyhelper --home DIR --project ID --mode write --count N --base V --time T
//       writes N records {T, V+k, 0}, k = 1..N, back to back, then prints
//       "written k NS" per record (NS: CLOCK_MONOTONIC ns when the write returned).
#include "ipc/kcrossprocessnotify.h"
#include "ipc/kinterprocessnotify.h"

#include <applib/kcoreapplication.h>

#include <QCommandLineParser>
#include <QMetaObject>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

namespace {

qint64 monotonicNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void printLine(const QString& line)
{
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    QString home;
    for (int i = 1; i + 1 < argc; ++i) {
        if (qstrcmp(argv[i], "--home") == 0)
            home = QString::fromLocal8Bit(argv[i + 1]);
    }
    applib::KCoreApplication app(argc, argv, home);
    QCommandLineParser parser;
    parser.addOptions({{"home", "host home", "dir"},
                       {"project", "project id", "id"},
                       {"mode", "watch or write", "mode"},
                       {"count", "records to write", "n"},
                       {"base", "first version - 1", "v"},
                       {"time", "next request time", "t"}});
    parser.process(app);
    const qint64 projectId = parser.value("project").toLongLong();
    const QString mode = parser.value("mode");

    if (mode == QLatin1String("write")) {
        KInterProcessNotify notify(projectId);
        const int count = parser.value("count").toInt();
        const qint64 base = parser.value("base").toLongLong();
        const qint64 time = parser.value("time").toLongLong();
        std::vector<qint64> doneAt;
        doneAt.reserve(size_t(count));
        for (int k = 1; k <= count; ++k) {
            notify.setNotifyData(KNotifyData{time, base + k, 0});
            doneAt.push_back(monotonicNs());
        }
        for (int k = 1; k <= count; ++k)
            printLine(QStringLiteral("written %1 %2").arg(base + k).arg(doneAt[size_t(k - 1)]));
        return 0;
    }
    if (mode != QLatin1String("watch"))
        return 2;

    KInterProcessNotify notify(projectId);
    QObject::connect(&notify, &KInterProcessNotify::requestTimeUpdated, &app,
                     [](qint64 t) { printLine(QStringLiteral("requestTimeUpdated %1").arg(t)); });
    QObject::connect(&notify, &KInterProcessNotify::configUpdated, &app,
                     [](qint64 t) { printLine(QStringLiteral("configUpdated %1").arg(t)); });
    // Queued after the notify object's own connection: for every wake-up the handler
    // has run when this prints.
    auto* channel = notify.findChild<KCrossProcessNotify*>();
    if (!channel)
        return 3;
    QObject::connect(
        channel, &KCrossProcessNotify::notify, &app,
        [&notify] {
            const KNotifyData d = notify.cachedNotifyData();
            printLine(QStringLiteral("wake %1 %2 %3")
                          .arg(d.nextRequestTime)
                          .arg(d.configDataVersion)
                          .arg(d.idsUpdateTime));
        },
        Qt::QueuedConnection);

    std::thread input([&app] {
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        QMetaObject::invokeMethod(
            &app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    });
    input.detach();
    printLine(QStringLiteral("ready"));
    return app.exec();
}
