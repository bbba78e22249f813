// kpellix-host: a host application on the command line for the kpellix library.

#include "khostcommands.h"
#include "khostrunner.h"

#include <applib/kcoreapplication.h>
#include <khost/hostruntime.h>
#include <khost/push/kpushfollower.h>
#include <runlib/kcc.h>

#include <kpellix/kpellixversion.h>

#include <QCommandLineParser>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>
#include <cstdio>

#include <sys/resource.h>
#include <unistd.h>

namespace {

// The text goes to stdout for --help and to stderr when no command is given. It is kept by hand: a
// new option also has to be declared with addOption in main, or parsing fails, and listed in
// optionsOf, or checkInvocation refuses it for its command.
const char* kUsage = R"(Usage: kpellix-host [--home DIR] [--tag NAME] COMMAND [ARGUMENTS] [OPTIONS]

Commands:
  run                       start the library and run until SIGINT/SIGTERM
      --run-for SECONDS       quit after that many seconds
      --push URL              follow a push stream (e.g. http://127.0.0.1:8080/api/v4/push?pids=60);
                              default: host.json's push.url. One process of the home follows
                              it, the others stand by
      --subscribe P:M         print every change of module M of project P (repeatable)
      --watch-key P:KEY       print every change of the value of KEY in project P, old and
                              new, as this host reads it (repeatable)
      --verbose               also print every library log line
      --library FILE          load the library from FILE instead of the installed one
                              (default: $KPELLIX_LIBRARY)
  init --server URL --project ID [--project ID ...] [--interval SECONDS]
                            point the home at a configuration service and serve the projects
  dump PROJECT [--json]     print the stored configuration of a project as JSON
  status [--json]           versions, notify record and last workflow of every served project
  settings list             every stored setting, one KEY = VALUE line each
  settings get KEY
  settings set KEY VALUE [--type int|bool|text|json] [--force]
                            --force writes a key outside the known settings groups
  settings unset KEY        remove a stored setting (the library's default applies again)
  set-filter PROJECT KEY=VALUE... [KEY=...]
                            change a project's filters (KEY= removes one); running hosts of
                            the home pick them up

Options:
  --home DIR                host home (default: $KPELLIX_HOME, else ~/.local/share/kpellix)
  --tag NAME                prefix of every printed line
  --help, --version
)";

// Writes the service URL to the host configuration first, then the project list and the optional
// interval as settings. The steps are not undone on a failure, so a failed init can leave the
// earlier ones in place; running it again writes them all anew. Returns 0 on success, 2 for bad
// arguments, 1 when the configuration cannot be saved, else the code settingsSet gave.
int initHome(const QString& server, const QStringList& projects, const QString& interval)
{
    if (server.isEmpty() || projects.isEmpty()) {
        printError(QStringLiteral("init needs --server and at least one --project"));
        return 2;
    }
    // Both domain keys get the same server. They are saved before any setting is written, so a
    // configuration that cannot be saved ends the command with the settings untouched.
    khost::HostRuntime::current()->setDomainUrl(QStringLiteral("office_config_cdn"), server);
    khost::HostRuntime::current()->setDomainUrl(QStringLiteral("office_config_api"), server);
    if (!khost::HostRuntime::current()->saveConfig()) {
        printError(QStringLiteral("could not write %1")
                       .arg(khost::HostRuntime::current()->hostJsonPath()));
        return 1;
    }
    QJsonArray ids;
    for (const QString& project : projects) {
        bool ok = false;
        // checkInvocation has already refused ids that are not positive integers, so from main
        // this conversion succeeds. The test guards a caller that skips that check; by then the
        // server URL is already saved.
        const qint64 id = project.toLongLong(&ok);
        if (!ok) {
            printError(QStringLiteral("not a project id: %1").arg(project));
            return 2;
        }
        ids.append(id);
    }
    // The ids are stored as JSON numbers in the order given, repeats included: --project 60
    // --project 61 gives {"kpellix":[60,61]}. The list replaces the whole value of the setting, so
    // an init has to name every project the home should serve, not just a new one.
    const QString vane =
        QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("kpellix"), ids}})
                              .toJson(QJsonDocument::Compact));
    int rc =
        settingsSet(QStringLiteral("zavazezaz/common/vane_switch"), vane, QStringLiteral("text"));
    // All three keys get the same number, so that the minimum and the maximum agree with the
    // requested interval: --interval 30 writes 30 three times. Without --interval none of them is
    // touched, and an interval from an earlier init stays. The loop stops at the first failure,
    // and that code becomes the result.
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
                      .arg(khost::HostRuntime::current()->home(), server,
                           projects.join(QLatin1Char(','))));
    }
    return rc;
}

// The checks of the command line, made before the host home is opened so that a wrong
// invocation changes nothing. Each answers an empty text when the argument is good,
// else the one line that names the problem.

// The timer of a project takes at most 2^31-1 ms, so this is the longest interval in
// seconds the library uses as given (it shortens longer ones).
constexpr qint64 kMaxIntervalSeconds = 2147483;

// Checks an id by converting it and turning the number back into text, so that only the plain
// spelling passes. "060" and "+60" both convert to 60 but differ from "60" and are refused, as are
// 0, negative numbers and values beyond 64 bits. `what` only names the argument in the message;
// callers that merely test for an empty result pass an empty text.
QString checkProjectId(const QString& text, const QString& what)
{
    bool ok = false;
    const qint64 id = text.toLongLong(&ok);
    if (!ok || id <= 0 || QString::number(id) != text) {
        return QStringLiteral("%1 must be a positive integer, got '%2'").arg(what, text);
    }
    return QString();
}

QString checkInterval(const QString& text)
{
    bool ok = false;
    const qint64 seconds = text.toLongLong(&ok);
    // The upper bound keeps the milliseconds within 32 bits: 2147483 s is 2,147,483,000 ms, below
    // 2,147,483,647, while 2147484 s would exceed it.
    if (!ok || seconds < 1 || seconds > kMaxIntervalSeconds) {
        return QStringLiteral("--interval must be whole seconds from 1 to %1, got '%2'")
            .arg(kMaxIntervalSeconds)
            .arg(text);
    }
    return QString();
}

QString checkRunFor(const QString& text)
{
    bool ok = false;
    // Fractions are allowed here, unlike in checkInterval: "0.5" is good and becomes 500 ms in
    // main. Writing the test as !(seconds > 0) also refuses "nan", which converts without an error
    // but compares false with everything; "inf" fails the upper bound.
    const double seconds = text.toDouble(&ok);
    // The quit timer takes whole milliseconds in 32 bits.
    if (!ok || !(seconds > 0) || seconds > kMaxIntervalSeconds) {
        return QStringLiteral("--run-for must be a positive number of seconds up to %1, got '%2'")
            .arg(kMaxIntervalSeconds)
            .arg(text);
    }
    return QString();
}

QString checkServerUrl(const QString& text)
{
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
        url.host().isEmpty()) {
        return QStringLiteral("--server must be an absolute http or https URL, got '%1'").arg(text);
    }
    return QString();
}

// Proves that the text has exactly two parts and that both are positive integers; "60", "60:1:2"
// and "60:" fail. main splits the same text again without testing it and relies on this check. The
// inner messages are dropped in favour of one that shows the expected form.
QString checkSubscription(const QString& spec)
{
    const QStringList parts = spec.split(QLatin1Char(':'));
    if (parts.size() != 2 || !checkProjectId(parts.at(0), QString()).isEmpty() ||
        !checkProjectId(parts.at(1), QString()).isEmpty()) {
        return QStringLiteral("--subscribe expects PROJECT:MODULE (positive integers), got '%1'")
            .arg(spec);
    }
    return QString();
}

// The groups of the settings keys the library and this host read; a key outside them is
// almost always a typing error, so writing one takes --force.
bool isKnownSettingsKey(const QString& key)
{
    static const char* const groups[] = {"zavazezaz/common/", "zavazezaz/plugins/kpellix/",
                                         "zavazezaz/plugin/kpellix/"};
    for (const char* group : groups) {
        const QLatin1String prefix(group);
        // The key must be longer than the prefix, so a bare group such as "zavazezaz/common/" is
        // not a key. The comparison is case-sensitive, and "plugins" and "plugin" are two separate
        // groups.
        if (key.startsWith(prefix) && key.size() > prefix.size()) {
            return true;
        }
    }
    return false;
}

// The options each command takes besides --home and --tag.
QStringList optionsOf(const QString& command)
{
    if (command == QLatin1String("run")) {
        return {QStringLiteral("run-for"),   QStringLiteral("push"),    QStringLiteral("subscribe"),
                QStringLiteral("watch-key"), QStringLiteral("verbose"), QStringLiteral("library")};
    }
    if (command == QLatin1String("init")) {
        return {QStringLiteral("server"), QStringLiteral("project"), QStringLiteral("interval")};
    }
    if (command == QLatin1String("status") || command == QLatin1String("dump")) {
        return {QStringLiteral("json")};
    }
    if (command == QLatin1String("settings")) {
        return {QStringLiteral("type"), QStringLiteral("force")};
    }
    // set-filter has no options of its own and ends here. An unknown command would too, but
    // checkInvocation refuses it before asking.
    return {};
}

// Checks the command, its positional arguments and its options; an empty text when all
// are good.
// `args` are the positional arguments, a dash-led settings value put back in its place.
QString checkInvocation(const QCommandLineParser& parser, const QStringList& args)
{
    // value(0) gives an empty text for an empty list instead of failing, and the same form is used
    // below for the settings action.
    const QString command = args.value(0);
    static const QSet<QString> commands = {
        QStringLiteral("run"),    QStringLiteral("init"),     QStringLiteral("dump"),
        QStringLiteral("status"), QStringLiteral("settings"), QStringLiteral("set-filter")};
    if (!commands.contains(command)) {
        return QStringLiteral("unknown command: %1").arg(command);
    }
    const QStringList allowed =
        optionsOf(command) + QStringList{QStringLiteral("home"), QStringLiteral("tag")};
    // optionNames lists just the options that were given, so an option that belongs to another
    // command is refused rather than silently ignored: "status --push URL" fails here. --help and
    // --version never reach this loop, because main answers them first.
    for (const QString& option : parser.optionNames()) {
        if (!allowed.contains(option)) {
            return QStringLiteral("--%1 does not apply to %2").arg(option, command);
        }
    }
    if (command == QLatin1String("run")) {
        if (args.size() > 1) {
            return QStringLiteral("run takes no arguments, got '%1'").arg(args.at(1));
        }
        if (parser.isSet(QStringLiteral("run-for"))) {
            const QString error = checkRunFor(parser.value(QStringLiteral("run-for")));
            if (!error.isEmpty()) {
                return error;
            }
        }
        for (const QString& spec : parser.values(QStringLiteral("subscribe"))) {
            const QString error = checkSubscription(spec);
            if (!error.isEmpty()) {
                return error;
            }
        }
        for (const QString& spec : parser.values(QStringLiteral("watch-key"))) {
            // Only the first colon separates, so the key may hold colons itself: "60:a:b" is key
            // "a:b" of project 60. A missing colon (-1) and an empty project (0) both fail colon
            // <= 0, and "60:" fails because the colon is the last character. main cuts the text at
            // the same place.
            const int colon = spec.indexOf(QLatin1Char(':'));
            if (colon <= 0 || colon == spec.size() - 1 ||
                !checkProjectId(spec.left(colon), QString()).isEmpty()) {
                return QStringLiteral(
                           "--watch-key expects PROJECT:KEY (a positive integer and a key), "
                           "got '%1'")
                    .arg(spec);
            }
        }
        if (parser.isSet(QStringLiteral("push"))) {
            const QString push = parser.value(QStringLiteral("push"));
            if (!khost::KPushFollower::isStreamUrl(QUrl(push, QUrl::StrictMode))) {
                return QStringLiteral("--push expects an http or https URL with a host, got '%1'")
                    .arg(push);
            }
        }
        return QString();
    }
    if (command == QLatin1String("init")) {
        if (args.size() > 1) {
            return QStringLiteral("init takes no arguments, got '%1'").arg(args.at(1));
        }
        if (!parser.isSet(QStringLiteral("server"))) {
            return QStringLiteral("init needs --server URL");
        }
        // The checks from here on share one `error`: each runs only while it is empty, so the
        // first problem found is the one reported, in the order server, projects, interval.
        QString error = checkServerUrl(parser.value(QStringLiteral("server")));
        const QStringList projects = parser.values(QStringLiteral("project"));
        if (error.isEmpty() && projects.isEmpty()) {
            error = QStringLiteral("init needs at least one --project ID");
        }
        for (const QString& project : projects) {
            if (error.isEmpty()) {
                error = checkProjectId(project, QStringLiteral("--project"));
            }
        }
        if (error.isEmpty() && parser.isSet(QStringLiteral("interval"))) {
            error = checkInterval(parser.value(QStringLiteral("interval")));
        }
        return error;
    }
    if (command == QLatin1String("dump")) {
        if (args.size() != 2) {
            return args.size() < 2
                       ? QStringLiteral("dump needs a PROJECT id")
                       : QStringLiteral("dump takes one PROJECT id, got '%1' too").arg(args.at(2));
        }
        return checkProjectId(args.at(1), QStringLiteral("PROJECT"));
    }
    if (command == QLatin1String("status")) {
        return args.size() > 1
                   ? QStringLiteral("status takes no arguments, got '%1'").arg(args.at(1))
                   : QString();
    }
    if (command == QLatin1String("settings")) {
        // Each action fixes its exact number of arguments, counting "settings" and the action
        // itself: 2 for list, 3 for get and unset, 4 for set. main indexes args.at(2) and
        // args.at(3) without a test of its own and depends on these counts. optionsOf allows
        // --type and --force for settings as a whole, so the actions that do not take them refuse
        // them here.
        const QString action = args.value(1);
        if (action == QLatin1String("get")) {
            if (args.size() != 3) {
                return QStringLiteral("settings get needs exactly one KEY");
            }
            if (parser.isSet(QStringLiteral("type")) || parser.isSet(QStringLiteral("force"))) {
                return QStringLiteral("settings get takes no --type or --force");
            }
            return QString();
        }
        if (action == QLatin1String("list")) {
            if (args.size() != 2) {
                return QStringLiteral("settings list takes no arguments, got '%1'").arg(args.at(2));
            }
            if (parser.isSet(QStringLiteral("type")) || parser.isSet(QStringLiteral("force"))) {
                return QStringLiteral("settings list takes no --type or --force");
            }
            return QString();
        }
        if (action == QLatin1String("unset")) {
            if (args.size() != 3) {
                return QStringLiteral("settings unset needs exactly one KEY");
            }
            if (parser.isSet(QStringLiteral("type")) || parser.isSet(QStringLiteral("force"))) {
                return QStringLiteral("settings unset takes no --type or --force");
            }
            return QString();
        }
        if (action == QLatin1String("set")) {
            if (args.size() != 4) {
                return QStringLiteral("settings set needs a KEY and a VALUE");
            }
            // Only the key's group is checked at this point. The value and --type go to
            // settingsSet as given, with an empty type when the option is absent.
            if (!parser.isSet(QStringLiteral("force")) && !isKnownSettingsKey(args.at(2))) {
                return QStringLiteral(
                           "unknown settings key: %1 (known groups: zavazezaz/common/, "
                           "zavazezaz/plugins/kpellix/, zavazezaz/plugin/kpellix/; "
                           "--force writes it anyway)")
                    .arg(args.at(2));
            }
            return QString();
        }
        return action.isEmpty()
                   ? QStringLiteral("settings needs list, get, set or unset")
                   : QStringLiteral("unknown settings action: %1 (list, get, set or unset)")
                         .arg(action);
    }
    // set-filter
    if (args.size() < 2) {
        // Every other command has returned above and unknown ones were refused at the top, so what
        // is left is set-filter. A new command needs a branch of its own before this point, or it
        // is checked as a filter change.
        return QStringLiteral("set-filter needs a PROJECT id and at least one KEY=VALUE");
    }
    const QString error = checkProjectId(args.at(1), QStringLiteral("PROJECT"));
    if (!error.isEmpty()) {
        return error;
    }
    if (args.size() < 3) {
        return QStringLiteral("set-filter needs at least one KEY=VALUE");
    }
    for (const QString& assignment : args.mid(2)) {
        // Only an equals sign at position 1 or later passes. "channel=beta" and "channel=" are
        // good, the second being the form that removes a filter; "channel" gives -1 and "=beta"
        // gives 0, and both are refused. Further equals signs are not looked at here.
        if (assignment.indexOf(QLatin1Char('=')) <= 0) {
            return QStringLiteral("expected KEY=VALUE, got '%1'").arg(assignment);
        }
    }
    return QString();
}

// The parser's own texts ("Missing value after '--home'.") in the style of the other
// argument errors: the option first, lower case, no full stop.
QString parserError(const QString& text)
{
    // The pattern covers the whole text and depends on Qt's English wording. A text that matches
    // neither pattern is not lost: it falls through to the general clean-up at the end, which
    // drops one full stop and lowers the first letter.
    static const QRegularExpression missing(QStringLiteral("^Missing value after '(.+)'\\.$"));
    static const QRegularExpression unexpected(
        QStringLiteral("^Unexpected value after '(.+)'\\.$"));
    QRegularExpressionMatch match = missing.match(text);
    if (match.hasMatch()) {
        return QStringLiteral("%1 needs a value").arg(match.captured(1));
    }
    match = unexpected.match(text);
    if (match.hasMatch()) {
        return QStringLiteral("%1 takes no value").arg(match.captured(1));
    }
    QString line = text;
    if (line.endsWith(QLatin1Char('.'))) {
        line.chop(1);
    }
    // The test for an empty text comes first because at(0) must not be called on an empty string.
    return line.isEmpty() ? line : line.at(0).toLower() + line.mid(1);
}

// Commands that only read a home. They never create one: opening the runtime would make
// the folder, its store and settings.
bool isReadOnly(const QStringList& args)
{
    // main uses the answer together with homeMissing to stop before the application object is
    // made. A command left out of this list gets its home opened, and so created if it is absent.
    const QString command = args.value(0);
    return command == QLatin1String("status") || command == QLatin1String("dump") ||
           (command == QLatin1String("settings") &&
            (args.value(1) == QLatin1String("get") || args.value(1) == QLatin1String("list") ||
             args.value(1) == QLatin1String("unset")));
}

// No home at all, or a reachable home without a store: nothing to read. A home that
// exists but whose store cannot be reached (no access, a file in place of kcc/) is left
// to the store, which names the cause.
bool homeMissing(const QString& home)
{
    // The order of the three tests matters. Nothing at the path means missing. A plain file or a
    // folder without read and search permission is not called missing, since looking for kcc
    // inside it would fail for lack of access and be mistaken for an absent store. Only in a
    // folder that can be read does the absence of kcc count.
    const QFileInfo info(home);
    if (!info.exists()) {
        return true;
    }
    if (!info.isDir() || ::access(QFile::encodeName(home).constData(), R_OK | X_OK) != 0) {
        return false;
    }
    return !QFileInfo::exists(home + QStringLiteral("/kcc"));
}

// The library serves as many projects as the descriptor limit allows. The soft limit
// is often far below the hard one (1024 against 524288 on many systems); a program that
// needs many descriptors takes the rest of the hard limit for itself.
void raiseDescriptorLimit()
{
    struct rlimit limit
    {
    };
    // Raising the soft limit up to the hard one needs no privilege. A failure of either call is
    // ignored, and the program goes on with the limit it has.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

// Parses and checks everything before the application object exists, because constructing that
// object opens the home. The exit code is 2 for a wrong invocation and 1 for a missing home or a
// run that fails; the other commands return the code of their function.
int main(int argc, char** argv)
{
    raiseDescriptorLimit();
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        // The list is built from argv by hand because there is no application object yet to supply
        // it. For the same reason parse() is used below rather than process(), which needs that
        // object and would end the program itself on an error.
        arguments.append(QString::fromLocal8Bit(argv[i]));
    }
    QCommandLineParser parser;
    // Options with a third text take a value, which the parser then demands; those without one are
    // plain switches, read with isSet. Repeatable options need no mark here: values() returns
    // every occurrence in order, while value() returns the last one.
    parser.addOption({{QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Usage.")});
    parser.addOption({QStringLiteral("version"), QStringLiteral("Version.")});
    parser.addOption(
        {QStringLiteral("home"), QStringLiteral("Host home folder."), QStringLiteral("DIR")});
    parser.addOption({QStringLiteral("tag"), QStringLiteral("Prefix of every printed line."),
                      QStringLiteral("NAME")});
    parser.addOption(
        {QStringLiteral("run-for"), QStringLiteral("Seconds to run."), QStringLiteral("SECONDS")});
    parser.addOption(
        {QStringLiteral("push"), QStringLiteral("Push stream URL."), QStringLiteral("URL")});
    parser.addOption(
        {QStringLiteral("subscribe"), QStringLiteral("Module to watch."), QStringLiteral("P:M")});
    parser.addOption(
        {QStringLiteral("watch-key"), QStringLiteral("Key to watch."), QStringLiteral("P:KEY")});
    parser.addOption({QStringLiteral("verbose"), QStringLiteral("Print library log lines.")});
    parser.addOption({QStringLiteral("library"), QStringLiteral("Path of libkpellix.so."),
                      QStringLiteral("FILE")});
    parser.addOption({QStringLiteral("server"), QStringLiteral("Service base URL (init)."),
                      QStringLiteral("URL")});
    parser.addOption(
        {QStringLiteral("project"), QStringLiteral("Project id (init)."), QStringLiteral("ID")});
    parser.addOption({QStringLiteral("interval"),
                      QStringLiteral("Request interval in seconds (init)."),
                      QStringLiteral("SECONDS")});
    parser.addOption({QStringLiteral("type"), QStringLiteral("Value type (settings set)."),
                      QStringLiteral("TYPE")});
    parser.addOption({QStringLiteral("force"),
                      QStringLiteral("Write a key outside the known groups (settings set).")});
    parser.addOption(
        {QStringLiteral("json"), QStringLiteral("Machine-readable output (status, dump).")});

    // "settings set KEY -1": a value starting with a dash is the value, not an option.
    QString dashValue;
    // Index 0 is the program name, so a match has to come after it. The value() calls answer an
    // empty text past the end of the list, so a short command line needs no length test.
    const int settingsAt = arguments.indexOf(QStringLiteral("settings"));
    if (settingsAt > 0 && arguments.value(settingsAt + 1) == QLatin1String("set") &&
        arguments.value(settingsAt + 3).startsWith(QLatin1Char('-')) &&
        arguments.value(settingsAt + 3) != QLatin1String("--")) {
        // The value is taken out so that the parser does not read it as an option. For
        // "kpellix-host settings set KEY -1" settingsAt is 1 and the value is at index 4; the
        // parser then sees only settings, set and KEY. A lone "--" is left in, as it is the
        // parser's own end-of-options mark.
        dashValue = arguments.takeAt(settingsAt + 3);
    }
    if (!parser.parse(arguments)) {
        // Parsing fails either for an undeclared option, which is named here with its dashes put
        // back (one for a single letter, two for a longer name), or for a wrong use of a declared
        // one, where the parser's own text is reworded.
        const QStringList unknown = parser.unknownOptionNames();
        printError(unknown.isEmpty() ? parserError(parser.errorText())
                                     : QStringLiteral("unknown option: %1%2")
                                           .arg(unknown.first().size() == 1 ? QStringLiteral("-")
                                                                            : QStringLiteral("--"),
                                                unknown.first()));
        return 2;
    }
    // Answered before the command is checked, so "--help" works without a command or next to a
    // wrong one, and no home is opened for it.
    if (parser.isSet(QStringLiteral("help"))) {
        fputs(kUsage, stdout);
        return 0;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        printLine(QStringLiteral("kpellix-host " KPELLIX_VERSION_STRING));
        return 0;
    }
    QStringList args = parser.positionalArguments();
    // Puts the value back at index 3, behind settings, set and KEY, where checkInvocation and
    // settingsSet expect it. dashValue is null unless something was taken out, and the size test
    // keeps the insertion inside the list.
    if (!dashValue.isNull() && args.size() >= 3) {
        args.insert(3, dashValue);
    }
    if (args.isEmpty()) {
        fputs(kUsage, stderr);
        return 2;
    }
    const QString invalid = checkInvocation(parser, args);
    if (!invalid.isEmpty()) {
        printError(invalid);
        return 2;
    }
    const QString home = parser.isSet(QStringLiteral("home")) ? parser.value(QStringLiteral("home"))
                                                              : khost::HostRuntime::defaultHome();
    // This has to stay ahead of the application object: once that has opened the home, the folder
    // exists and the test could no longer tell that it was missing.
    if (isReadOnly(args) && homeMissing(home)) {
        printError(QStringLiteral("no host home at %1 (kpellix-host init makes one)").arg(home));
        return 1;
    }

    // The home must be known before the application object opens the runtime.
    applib::KCoreApplication app(argc, argv, home);
    QCoreApplication::setApplicationName(QStringLiteral("kpellix-host"));

    // Lines printed before this point, such as the argument errors and the version, come out
    // before the tag is set.
    setPrintTag(parser.value(QStringLiteral("tag")));
    const QString command = args.value(0);

    if (command == QLatin1String("run")) {
        HostRunOptions options;
        if (parser.isSet(QStringLiteral("run-for"))) {
            // At least 1 ms: a positive time rounded to 0 would arm no quit timer.
            options.runForMs = qMax<qint64>(
                1, qRound64(parser.value(QStringLiteral("run-for")).toDouble() * 1000.0));
        }
        // Without --push the value is empty and so is the URL, which leaves the choice of a
        // default to the runner. A given URL was already tested by checkInvocation in the same
        // strict mode.
        options.pushUrl = QUrl(parser.value(QStringLiteral("push")), QUrl::StrictMode);
        options.verbose = parser.isSet(QStringLiteral("verbose"));
        options.libraryPath = parser.value(QStringLiteral("library"));
        for (const QString& spec : parser.values(QStringLiteral("subscribe"))) {
            const QStringList parts = spec.split(QLatin1Char(':'));
            options.subscriptions.append({parts.at(0).toLongLong(), parts.at(1).toLongLong()});
        }
        for (const QString& spec : parser.values(QStringLiteral("watch-key"))) {
            const int colon = spec.indexOf(QLatin1Char(':'));
            // Uses the same first colon as checkInvocation, which has proved that both sides are
            // non-empty and the left one is a positive integer.
            options.keys.append({spec.left(colon).toLongLong(), spec.mid(colon + 1)});
        }
        KHostRunner runner(options);
        installQuitOnSignals();
        // A failed start returns without entering the event loop and without calling shutdown();
        // the runner is then simply destroyed, before app, because it was declared later.
        if (!runner.start()) {
            return 1;
        }
        const int rc = app.exec();
        runner.shutdown();
        // failed() is asked only after shutdown(), so a failure recorded while shutting down
        // counts too. A nonzero code from the event loop wins; if the loop ended with 0, a failed
        // runner still turns the result into 1.
        return rc != 0 ? rc : (runner.failed() ? 1 : 0);
    }
    if (command == QLatin1String("init")) {
        return initHome(parser.value(QStringLiteral("server")),
                        parser.values(QStringLiteral("project")),
                        parser.value(QStringLiteral("interval")));
    }
    if (command == QLatin1String("dump")) {
        return dumpProject(args.at(1).toLongLong());
    }
    if (command == QLatin1String("status")) {
        return printStatus(parser.isSet(QStringLiteral("json")));
    }
    if (command == QLatin1String("settings") && args.value(1) == QLatin1String("get")) {
        return settingsGet(args.at(2));
    }
    if (command == QLatin1String("settings") && args.value(1) == QLatin1String("list")) {
        return settingsList();
    }
    if (command == QLatin1String("settings") && args.value(1) == QLatin1String("unset")) {
        return settingsUnset(args.at(2));
    }
    // get, list and unset have returned above and checkInvocation refuses any other action, so
    // this is set, with KEY and VALUE both present.
    if (command == QLatin1String("settings")) {
        return settingsSet(args.at(2), args.at(3), parser.value(QStringLiteral("type")));
    }
    // Only set-filter is left. The assignments start at index 2, after the command and the project
    // id.
    return setFilter(args.at(1).toLongLong(), args.mid(2));
}
