/*
 * Builds a ServerConfig from the command line and an optional JSON file, and refuses settings that
 * the chosen command cannot run with. One option table feeds the parser, the loop that applies the
 * options and the help text. Values from both sources pass through apply, and flags through
 * applyFlag, so the same names and ranges hold for each. Later sources win: the struct's defaults,
 * the build's values for key, IV and skv, the config file, then the command line. The checks per
 * command come last, when all the sources are merged.
 */
#include "serverconfig.h"

#include "data/datastore.h"
#include "export/nchanconfig.h"
#include "push/nchanpublisher.h"

#include <kpellix_servervalues.h>

#include <QCommandLineParser>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace kserver {

namespace {

// Parses as 64 bits so that a number too large for int is compared with the range instead of being
// cut down to fit. `out` changes only on success: port "70000" returns false and leaves 8080 in
// place.
bool takeInt(const QString& text, int low, int high, int& out)
{
    bool ok = false;
    const qint64 v = text.toLongLong(&ok);
    if (!ok || v < low || v > high)
        return false;
    out = static_cast<int>(v);
    return true;
}

bool takeDouble(const QString& text, double low, double high, double& out)
{
    bool ok = false;
    const double v = text.toDouble(&ok);
    // Written as "not inside the range" because comparisons with NaN are false: the text "nan" is
    // refused here, while "v < low || v > high" would let it through.
    if (!ok || !(v >= low && v <= high))
        return false;
    out = v;
    return true;
}

// Applies one option; config files use the option names without the dashes.
bool apply(ServerConfig& c, const QString& name, const QString& value, QString& error)
{
    // Stays true for the options that take any text, such as host or log. Limits that depend on
    // the command or on other options are left to fromArguments.
    bool ok = true;
    if (name == QLatin1String("data"))
        c.dataDir = value;
    else if (name == QLatin1String("host"))
        c.host = value;
    else if (name == QLatin1String("port"))
        ok = takeInt(value, 0, 65535, c.port);
    else if (name == QLatin1String("admin-port"))
        ok = takeInt(value, 0, 65535, c.adminPort);
    else if (name == QLatin1String("admin-token-file"))
        c.adminTokenFile = value;
    else if (name == QLatin1String("base-url"))
        c.baseUrl = value;
    else if (name == QLatin1String("log"))
        c.logFile = value;
    else if (name == QLatin1String("cipher-key"))
        c.cipherKey = value.toLatin1();
    else if (name == QLatin1String("cipher-iv"))
        c.cipherIv = value.toLatin1();
    else if (name == QLatin1String("skv"))
        c.skv = value.toLatin1();
    else if (name == QLatin1String("brotli-quality"))
        ok = takeInt(value, 0, 11, c.brotli.quality);
    else if (name == QLatin1String("brotli-window"))
        ok = takeInt(value, 10, 30, c.brotli.windowBits);
    else if (name == QLatin1String("rate-capacity"))
        ok = takeDouble(value, 1, 1e9, c.rateCapacity);
    else if (name == QLatin1String("rate-per-sec"))
        ok = takeDouble(value, 0.001, 1e9, c.ratePerSecond);
    else if (name == QLatin1String("max-body"))
        ok = takeInt(value, 16, 64 * 1024 * 1024, c.maxBodyBytes);
    else if (name == QLatin1String("rescan-ms"))
        ok = takeInt(value, 10, 3600000, c.rescanMs);
    else if (name == QLatin1String("threads"))
        ok = takeInt(value, 1, 1024, c.threads);
    else if (name == QLatin1String("header-timeout-ms"))
        ok = takeInt(value, 100, 600000, c.headerTimeoutMs);
    else if (name == QLatin1String("max-connections"))
        ok = takeInt(value, 0, 1 << 24, c.maxConnections);
    else if (name == QLatin1String("max-per-address"))
        ok = takeInt(value, 1, 1 << 24, c.maxPerAddress);
    else if (name == QLatin1String("cache-bytes")) {
        // Parsed here and not by takeInt, since a cache may be larger than an int can count. Zero
        // is allowed and negative sizes are refused.
        bool parsed = false;
        const qint64 v = value.toLongLong(&parsed);
        ok = parsed && v >= 0;
        if (ok)
            c.cacheBytes = v;
    } else if (name == QLatin1String("probe-max-age"))
        ok = takeInt(value, 0, 86400, c.probeMaxAge);
    else if (name == QLatin1String("project"))
        ok = DataStore::parseProjectId(value, c.projectId) && c.projectId > 0;
    else if (name == QLatin1String("out") || name == QLatin1String("export"))
        c.outDir = value;  // export's target, or publish's --export
    else if (name == QLatin1String("diffs"))
        ok = takeInt(value, 0, 1000, c.exportDiffs);
    else if (name == QLatin1String("announce-when")) {
        // The field is set even for a bad word, which does no harm: the false result makes
        // fromArguments give up its working copy.
        ok = value == QLatin1String("served") || value == QLatin1String("exported");
        c.announceServed = value == QLatin1String("served");
    } else if (name == QLatin1String("signing-key"))
        c.signingKeys = QStringList{value};
    else if (name == QLatin1String("nchan-publish")) {
        // A config file names several as one comma-separated text.
        c.nchanPublishUrls.clear();
        // "a, b" gives two trimmed addresses. One bad address refuses the whole value, and a text
        // of commas alone leaves the list empty, which is refused below.
        for (const QString& url : value.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            ok = ok && NchanPublisher::isPublisherUrl(url.trimmed());
            c.nchanPublishUrls.append(url.trimmed());
        }
        ok = ok && !c.nchanPublishUrls.isEmpty();
    } else if (name == QLatin1String("nchan-redis")) {
        ok = NchanConfig::isRedisAddress(value);
        c.nchanRedis = value;
        // Naming a Redis address switches the nginx export on, so --nchan is not needed beside it.
        c.nchanExport = true;
    } else if (name == QLatin1String("signing-time") ||
               name == QLatin1String("signature-validity")) {
        // The two options share one range check. The limit 2^50 is about 1.1e15, so even a
        // validity in seconds times 1000 still fits in a qint64.
        bool parsed = false;
        const qint64 v = value.toLongLong(&parsed);
        ok = parsed && v >= 0 && v <= (qint64(1) << 50);
        if (ok && name == QLatin1String("signing-time"))
            c.signingTimeMs = v;
        else if (ok)
            c.signatureValiditySec = v;
    } else {
        // The name "config" ends here as well, so a config file cannot name a further config file.
        error = QStringLiteral("unknown option --%1").arg(name);
        return false;
    }
    // One message serves all the branches and repeats the value. The cipher-key, cipher-iv and skv
    // branches never clear `ok`, which keeps those secrets out of it.
    if (!ok)
        error = QStringLiteral("bad value for --%1: %2").arg(name, value);
    return ok;
}

// One row of the option table. A new option needs a row here and a branch of the same name in
// apply, or in applyFlag when it takes no value.
struct OptionSpec
{
    // Without dashes, spelled as apply and applyFlag compare it.
    const char* name;
    const char* valueName;  // nullptr: a flag
    const char* description;
};

// Every option, in the order of the help text.
const OptionSpec kOptions[] = {
    {"data", "DIR", "data folder (required)"},
    {"host", "ADDR", "listen address (default 127.0.0.1)"},
    {"port", "N", "listen port, 0 = any free port (default 8080)"},
    {"admin-port", "N", "enable the admin endpoint on 127.0.0.1:N (0 = any free port)"},
    {"admin-token-file", "FILE",
     "operators' tokens, \"name token\" lines (default DIR/admin-token, made at first start)"},
    {"base-url", "URL", "base of the download URLs (default http://HOST:PORT)"},
    {"log", "FILE", "request log (default stderr); SIGHUP reopens it"},
    {"config", "FILE", "JSON file with any of these options (names without dashes)"},
    {"cipher-key", "K", "AES-128 key, 16 characters (default: the build's value)"},
    {"cipher-iv", "IV", "CBC IV, 16 characters (default: the build's value)"},
    {"skv", "S", "expected skv request attribute (default: the build's value)"},
    {"brotli-quality", "Q", "0..11 (default 9)"},
    {"brotli-window", "BITS", "10..24, up to 30 with --brotli-large-window (default 22)"},
    {"brotli-large-window", nullptr, "emit the large-window Brotli format"},
    {"rate-capacity", "N", "token bucket size per client address and project (default 10)"},
    {"rate-per-sec", "R", "tokens regained per second (default 1)"},
    {"max-body", "BYTES", "largest accepted request body (default 65536)"},
    {"rescan-ms", "MS", "how often the data folder is checked for new versions (default 500)"},
    {"threads", "N", "event loop threads, at most one per core (default 32)"},
    {"header-timeout-ms", "MS",
     "time a connection has to send a request head, and its body at 16 KiB/s more (default "
     "10000)"},
    {"max-connections", "N", "open connections in total (default 0 = the descriptor limit)"},
    {"max-per-address", "N", "open connections from one client address (default 5000)"},
    {"cache-bytes", "BYTES", "memory for encoded payloads (default 268435456 = 256 MiB)"},
    {"probe-max-age", "S", "Cache-Control max-age of probe answers (default 30)"},
    {"no-header-check", nullptr, "accept requests without Client-Type / Client-Ver"},
    {"project", "ID", "project id (publish, versions, validate)"},
    {"out", "DIR", "target folder (export)"},
    {"diffs", "K", "differences from the last K versions to the latest (export, default 5)"},
    {"announce-when", "WHEN",
     "served (default): announce a version once served; exported: once exported"},
    {"export", "DIR", "publish: export the tree to DIR, then announce the version"},
    {"allow-empty", nullptr, "publish, validate: accept a version that removes every item"},
    {"announce", nullptr, "export: announce the exported versions on push afterwards"},
    {"signing-key", "FILE", "sign payloads and ids answers with this key (repeatable)"},
    {"signature-validity", "S", "signed statements expire after S seconds (default: never)"},
    {"signing-time", "MS", "sign as of this time, ms since the epoch (default: now)"},
    {"nchan-publish", "URL",
     "serve: publish announcements to nginx's nchan publisher location at URL (repeatable: "
     "alternatives, the first that accepts takes each)"},
    {"nchan", nullptr, "export: also write the nginx configuration for push through nchan"},
    {"nchan-redis", "ADDR", "export: the same, with the Redis (host:port) the nginx nodes share"},
};

// Compared with the first positional argument only. With no positional argument the command stays
// "serve".
const QStringList kCommands = {QStringLiteral("serve"),    QStringLiteral("publish"),
                               QStringLiteral("validate"), QStringLiteral("versions"),
                               QStringLiteral("export"),   QStringLiteral("keygen")};

// Returns false for a name that is not a flag, and applyConfigFile relies on that to pass the name
// on to apply. `on` can be false only from a config file, for example {"announce": false}; the
// command line can only switch a flag on.
bool applyFlag(ServerConfig& c, const QString& name, bool on)
{
    if (name == QLatin1String("brotli-large-window"))
        c.brotli.largeWindow = on;
    else if (name == QLatin1String("no-header-check"))
        c.checkHeaders = !on;
    else if (name == QLatin1String("allow-empty"))
        c.allowEmpty = on;
    else if (name == QLatin1String("announce"))
        c.announceExport = on;
    else if (name == QLatin1String("nchan"))
        c.nchanExport = on;
    else
        return false;
    return true;
}

// Applies the entries one by one and stops at the first bad one. Entries before it are already in
// `c` by then, so the caller must drop `c` on false, as fromArguments does with its local copy.
bool applyConfigFile(ServerConfig& c, const QString& path, QString& error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read config file %1").arg(path);
        return false;
    }
    // Text that does not parse gives a null document, so broken JSON and a top-level array get the
    // same message.
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
    if (!doc.isObject()) {
        error = QStringLiteral("config file %1 is not a JSON object").arg(path);
        return false;
    }
    const QJsonObject object = doc.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        // Flags are tried first because they need a JSON boolean. toBool gives false for other
        // types, so the text "true" does not switch a flag on.
        if (applyFlag(c, it.key(), it.value().toBool()))
            continue;
        // Numbers become text so that they meet the same parsing and ranges as on the command
        // line: 9090 turns into "9090" and then goes through takeInt.
        const QString value =
            it.value().isString() ? it.value().toString() : it.value().toVariant().toString();
        if (!apply(c, it.key(), value, error)) {
            // Puts the file's path in front, so the user can tell a bad entry in the file from a
            // bad command-line option.
            error = QStringLiteral("%1: %2").arg(path, error);
            return false;
        }
    }
    return true;
}

}  // namespace

// Works on a local copy and assigns `out` only before returning Run. After Help, Version or Error
// the caller's object is unchanged.
ServerConfig::Parse ServerConfig::fromArguments(const QStringList& arguments, ServerConfig& out,
                                                QString& error)
{
    ServerConfig c;
    c.cipherKey = kpellix_service_defaults::kCipherKey;
    c.cipherIv = kpellix_service_defaults::kCipherIv;
    c.skv = kpellix_service_defaults::kSkv;

    QCommandLineParser parser;
    // Makes "-port 80" mean the same as "--port 80" instead of a row of one-letter options.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("this text"));
    const QCommandLineOption version(QStringLiteral("version"),
                                     QStringLiteral("print the version"));
    parser.addOption(help);
    parser.addOption(version);
    for (const OptionSpec& spec : kOptions) {
        QCommandLineOption option(QString::fromLatin1(spec.name),
                                  QString::fromLatin1(spec.description));
        if (spec.valueName)
            option.setValueName(QString::fromLatin1(spec.valueName));
        parser.addOption(option);
    }
    // parse reports problems through its result, whereas QCommandLineParser's process would print
    // them and end the program itself.
    if (!parser.parse(arguments)) {
        const QStringList unknown = parser.unknownOptionNames();
        // An unknown name is shown with the dashes that fit its length: "x" as "-x", "prot" as
        // "--prot". Other errors, such as a missing value, use the parser's own text.
        error = unknown.isEmpty() ? parser.errorText()
                                  : QStringLiteral("unknown option %1%2")
                                        .arg(unknown.first().size() == 1 ? QStringLiteral("-")
                                                                         : QStringLiteral("--"),
                                             unknown.first());
        return Parse::Error;
    }
    // Answered before the command, the config file and the required options are looked at, so
    // "--help" works without --data.
    if (parser.isSet(help))
        return Parse::Help;
    if (parser.isSet(version))
        return Parse::Version;

    // The command is taken off this list, and what stays are the command's own arguments. A file
    // name given without a command is therefore reported as an unknown command.
    QStringList positional = parser.positionalArguments();
    if (!positional.isEmpty() && kCommands.contains(positional.first()))
        c.command = positional.takeFirst();
    else if (!positional.isEmpty()) {
        error = QStringLiteral("unknown command %1").arg(positional.first());
        return Parse::Error;
    }

    // The config file goes first so that command-line options override it.
    if (parser.isSet(QStringLiteral("config")) &&
        !applyConfigFile(c, parser.value(QStringLiteral("config")), error))
        return Parse::Error;
    // Only options that were really given are applied, so the rest keep their value from the
    // config file or the default. The order is that of the table, not of the command line: with
    // both --out and --export, which share outDir, the value of --export remains.
    for (const OptionSpec& spec : kOptions) {
        const QString name = QString::fromLatin1(spec.name);
        if (!parser.isSet(name) || name == QLatin1String("config"))
            continue;
        // A row without a value name is a flag. Its result is not checked, because each such row
        // in the table has its branch in applyFlag.
        if (!spec.valueName)
            applyFlag(c, name, true);
        else if (!apply(c, name, parser.value(name), error))
            return Parse::Error;
    }
    // The one option given more than once: every key signs (a key rotation).
    if (parser.isSet(QStringLiteral("signing-key")))
        c.signingKeys = parser.values(QStringLiteral("signing-key"));
    if (parser.isSet(QStringLiteral("nchan-publish"))) {
        // The loop above saw only the last URL, because value() returns the last one given. Here
        // each value goes through apply again, which replaces the list, and the pieces are
        // gathered: "a,b" followed by "c" gives a, b, c. The result replaces a list from the
        // config file.
        QStringList urls;
        for (const QString& value : parser.values(QStringLiteral("nchan-publish"))) {
            if (!apply(c, QStringLiteral("nchan-publish"), value, error))
                return Parse::Error;
            urls += c.nchanPublishUrls;
        }
        c.nchanPublishUrls = urls;
    }

    // keygen touches no data folder, and validate can check a file without one. The other
    // commands, serve included, need it.
    const bool needsData =
        c.command != QLatin1String("validate") && c.command != QLatin1String("keygen");
    if (needsData && c.dataDir.isEmpty()) {
        error = QStringLiteral("--data DIR is required");
        return Parse::Error;
    }
    // Checked once all sources are merged, so a bad length is found wherever it came from.
    // toLatin1 makes one byte per character, so 16 characters are the 16 bytes that an AES-128 key
    // and a CBC IV need. The message names no value, to keep the secrets out of it.
    if (c.cipherKey.size() != 16 || c.cipherIv.size() != 16 || c.skv.isEmpty()) {
        error = QStringLiteral("the cipher key and IV must be 16 characters and skv non-empty");
        return Parse::Error;
    }
    if (c.command == QLatin1String("publish")) {
        // publish takes exactly one file. A project id of 0 is the default and means that none was
        // given. The base URL is needed only when an export folder is set.
        if (positional.size() != 1 || c.projectId <= 0 ||
            (!c.outDir.isEmpty() && c.baseUrl.isEmpty())) {
            error = QStringLiteral(
                "usage: kpellix-server publish --data DIR --project ID "
                "[--allow-empty] [--export DIR --base-url URL] FILE");
            return Parse::Error;
        }
        // Taking the file off the list leaves it empty for the check for extra arguments at the
        // end.
        c.sourceFile = positional.takeFirst();
    } else if (c.command == QLatin1String("validate")) {
        // Only the file is demanded here. The data folder and project id stay optional and are not
        // checked against each other.
        if (positional.size() != 1) {
            error = QStringLiteral(
                "usage: kpellix-server validate [--data DIR --project ID [--allow-empty]] FILE");
            return Parse::Error;
        }
        c.sourceFile = positional.takeFirst();
    } else if (c.command == QLatin1String("versions")) {
        // apply accepts only ids above 0, so this catches the case where no id was given.
        if (c.projectId <= 0) {
            error = QStringLiteral("usage: kpellix-server versions --data DIR --project ID");
            return Parse::Error;
        }
    } else if (c.command == QLatin1String("export")) {
        // The probe answers hold absolute download URLs, so the public base must be known.
        if (c.outDir.isEmpty() || c.baseUrl.isEmpty()) {
            error = QStringLiteral(
                "usage: kpellix-server export --data DIR --out DIR --base-url URL [--diffs K] "
                "[--announce]");
            return Parse::Error;
        }
    } else if (c.command == QLatin1String("keygen")) {
        if (c.outDir.isEmpty()) {
            error = QStringLiteral("usage: kpellix-server keygen --out DIR");
            return Parse::Error;
        }
    }
    // Commands that take no file leave their extra arguments in the list, so "versions" followed
    // by a stray word ends here, as does a stray word after "serve".
    if (!positional.isEmpty()) {
        error = QStringLiteral("unexpected argument %1").arg(positional.first());
        return Parse::Error;
    }
    out = c;
    return Parse::Run;
}

QString ServerConfig::helpText()
{
    // The usage lines are written by hand and must be kept in step with the checks in
    // fromArguments. The option lines below come from the table.
    QString text = QStringLiteral(
        "Usage:\n"
        "  kpellix-server [serve] --data DIR [options]\n"
        "  kpellix-server publish --data DIR --project ID [--allow-empty]\n"
        "                         [--export DIR --base-url URL [--diffs K]] FILE\n"
        "  kpellix-server validate [--data DIR --project ID [--allow-empty]] FILE\n"
        "  kpellix-server versions --data DIR --project ID\n"
        "  kpellix-server export --data DIR --out DIR --base-url URL [--diffs K] [--announce]\n"
        "                        [--nchan | --nchan-redis ADDR]\n"
        "  kpellix-server keygen --out DIR\n"
        "  kpellix-server --version | --help\n"
        "\n"
        "Options:\n");
    for (const OptionSpec& spec : kOptions) {
        QString left = QStringLiteral("--") + QString::fromLatin1(spec.name);
        if (spec.valueName)
            left += QLatin1Char(' ') + QString::fromLatin1(spec.valueName);
        // The width -24 pads on the right, so the descriptions line up: "--port N" has 8
        // characters and gets 16 spaces. Longer text would be kept whole.
        text +=
            QStringLiteral("  %1 %2\n").arg(left, -24).arg(QString::fromLatin1(spec.description));
    }
    return text;
}

}  // namespace kserver
