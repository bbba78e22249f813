// kpellix-host: a host application on the command line for the kpellix library.

#include "khostcommands.h"
#include "khostrunner.h"

#include <applib/kcoreapplication.h>
#include <khost/hostruntime.h>
#include <runlib/kcc.h>

#include <QCommandLineParser>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

const char* kUsage = R"(Commands:
  run                       start the library and run until SIGINT/SIGTERM
      --run-for SECONDS       quit after that many seconds
      --push URL              follow a push stream (e.g. http://127.0.0.1:8080/api/v4/push?projects=60)
      --subscribe P:M         print every change of module M of project P (repeatable)
      --verbose               also print every library log line
  init --server URL --project ID [--project ID ...] [--interval SECONDS]
                            point the home at a configuration service and serve the projects
  dump PROJECT              print the stored configuration of a project as JSON
  status                    versions, notify record and last workflow of every served project
  settings get KEY
  settings set KEY VALUE [--type int|bool|text|json]
  set-filter PROJECT KEY=VALUE...
                            change a project's filters; running hosts of the home pick them up
)";

int initHome(const QString& server, const QStringList& projects, const QString& interval)
{
    if (server.isEmpty() || projects.isEmpty()) {
        printLine(QStringLiteral("init needs --server and at least one --project"));
        return 2;
    }
    khost::HostRuntime::setDomainUrl(QStringLiteral("office_config_cdn"), server);
    khost::HostRuntime::setDomainUrl(QStringLiteral("office_config_api"), server);
    if (!khost::HostRuntime::saveConfig()) {
        printLine(QStringLiteral("could not write %1").arg(khost::HostRuntime::hostJsonPath()));
        return 1;
    }
    QJsonArray ids;
    for (const QString& project : projects) {
        bool ok = false;
        const qint64 id = project.toLongLong(&ok);
        if (!ok) {
            printLine(QStringLiteral("not a project id: %1").arg(project));
            return 2;
        }
        ids.append(id);
    }
    const QString vane = QString::fromUtf8(
        QJsonDocument(QJsonObject{{QStringLiteral("kpellix"), ids}}).toJson(QJsonDocument::Compact));
    int rc = settingsSet(QStringLiteral("zavazezaz/common/vane_switch"), vane, QStringLiteral("text"));
    if (rc == 0 && !interval.isEmpty()) {
        for (const char* key : {"zavazezaz/plugins/kpellix/request_interval_secs",
                                "zavazezaz/plugins/kpellix/min_request_interval_secs",
                                "zavazezaz/plugins/kpellix/max_request_interval_secs"}) {
            rc = settingsSet(QString::fromLatin1(key), interval, QStringLiteral("int"));
            if (rc != 0) {
                break;
            }
        }
    }
    if (rc == 0) {
        printLine(QStringLiteral("home %1 uses %2 for projects %3")
                      .arg(khost::HostRuntime::home(), server, projects.join(QLatin1Char(','))));
    }
    return rc;
}

}  // namespace

int main(int argc, char** argv)
{
    // The home must be known before the application object opens the runtime.
    QString home;
    for (int i = 1; i + 1 < argc; ++i) {
        if (qstrcmp(argv[i], "--home") == 0) {
            home = QString::fromLocal8Bit(argv[i + 1]);
        }
    }
    applib::KCoreApplication app(argc, argv, home);
    QCoreApplication::setApplicationName(QStringLiteral("kpellix-host"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("A host application for the kpellix library.\n") +
                                     QString::fromLatin1(kUsage));
    parser.addHelpOption();
    parser.addOption({QStringLiteral("home"), QStringLiteral("Host home folder."), QStringLiteral("DIR")});
    parser.addOption({QStringLiteral("tag"), QStringLiteral("Prefix of every printed line."), QStringLiteral("NAME")});
    parser.addOption({QStringLiteral("run-for"), QStringLiteral("Seconds to run."), QStringLiteral("SECONDS")});
    parser.addOption({QStringLiteral("push"), QStringLiteral("Push stream URL."), QStringLiteral("URL")});
    parser.addOption({QStringLiteral("subscribe"), QStringLiteral("Module to watch."), QStringLiteral("P:M")});
    parser.addOption({QStringLiteral("verbose"), QStringLiteral("Print library log lines.")});
    parser.addOption({QStringLiteral("library"), QStringLiteral("Path of libkpellix.so."), QStringLiteral("FILE")});
    parser.addOption({QStringLiteral("server"), QStringLiteral("Service base URL (init)."), QStringLiteral("URL")});
    parser.addOption({QStringLiteral("project"), QStringLiteral("Project id (init)."), QStringLiteral("ID")});
    parser.addOption({QStringLiteral("interval"), QStringLiteral("Request interval in seconds (init)."), QStringLiteral("SECONDS")});
    parser.addOption({QStringLiteral("type"), QStringLiteral("Value type (settings set)."), QStringLiteral("TYPE")});
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("run, init, dump, status, settings, set-filter"));
    // "settings set KEY -1": a value starting with a dash is the value, not an option.
    QStringList arguments = app.arguments();
    QString dashValue;
    const int settingsAt = arguments.indexOf(QStringLiteral("settings"));
    if (settingsAt > 0 && arguments.value(settingsAt + 1) == QLatin1String("set") &&
        arguments.value(settingsAt + 3).startsWith(QLatin1Char('-')) &&
        arguments.value(settingsAt + 3) != QLatin1String("--")) {
        dashValue = arguments.takeAt(settingsAt + 3);
    }
    parser.process(arguments);

    setPrintTag(parser.value(QStringLiteral("tag")));
    QStringList args = parser.positionalArguments();
    if (!dashValue.isNull() && args.size() >= 3) {
        args.insert(3, dashValue);
    }
    const QString command = args.value(0);

    if (command == QLatin1String("run")) {
        HostRunOptions options;
        options.runForSeconds = parser.value(QStringLiteral("run-for")).toInt();
        options.pushUrl = QUrl(parser.value(QStringLiteral("push")));
        options.verbose = parser.isSet(QStringLiteral("verbose"));
        options.libraryPath = parser.value(QStringLiteral("library"));
        for (const QString& spec : parser.values(QStringLiteral("subscribe"))) {
            const QStringList parts = spec.split(QLatin1Char(':'));
            bool okProject = false;
            bool okModule = false;
            const qint64 project = parts.value(0).toLongLong(&okProject);
            const qint64 module = parts.value(1).toLongLong(&okModule);
            if (parts.size() != 2 || !okProject || !okModule) {
                printLine(QStringLiteral("--subscribe expects PROJECT:MODULE, got %1").arg(spec));
                return 2;
            }
            options.subscriptions.append({project, module});
        }
        KHostRunner runner(options);
        installQuitOnSignals();
        if (!runner.start()) {
            return 1;
        }
        const int rc = app.exec();
        runner.shutdown();
        return rc;
    }
    if (command == QLatin1String("init")) {
        return initHome(parser.value(QStringLiteral("server")), parser.values(QStringLiteral("project")),
                        parser.value(QStringLiteral("interval")));
    }
    if (command == QLatin1String("dump") && args.size() == 2) {
        return dumpProject(args.at(1).toLongLong());
    }
    if (command == QLatin1String("status")) {
        return printStatus();
    }
    if (command == QLatin1String("settings") && args.value(1) == QLatin1String("get") && args.size() == 3) {
        return settingsGet(args.at(2));
    }
    if (command == QLatin1String("settings") && args.value(1) == QLatin1String("set") && args.size() == 4) {
        return settingsSet(args.at(2), args.at(3), parser.value(QStringLiteral("type")));
    }
    if (command == QLatin1String("set-filter") && args.size() >= 3) {
        return setFilter(args.at(1).toLongLong(), args.mid(2));
    }
    printLine(parser.helpText());
    return 2;
}
