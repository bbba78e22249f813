#include "serverconfig.h"

#include "datastore.h"

#include <kpellix_servervalues.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace kserver {

namespace {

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
    if (!ok || !(v >= low && v <= high))
        return false;
    out = v;
    return true;
}

// Applies one option; config files use the option names without the dashes.
bool apply(ServerConfig& c, const QString& name, const QString& value, QString& error)
{
    bool ok = true;
    if (name == QLatin1String("data"))
        c.dataDir = value;
    else if (name == QLatin1String("host"))
        c.host = value;
    else if (name == QLatin1String("port"))
        ok = takeInt(value, 0, 65535, c.port);
    else if (name == QLatin1String("admin-port"))
        ok = takeInt(value, 0, 65535, c.adminPort);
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
        ok = takeInt(value, 4, 1024, c.threads);
    else if (name == QLatin1String("project"))
        ok = DataStore::parseProjectId(value, c.projectId);
    else {
        error = QStringLiteral("unknown option --%1 (see --help)").arg(name);
        return false;
    }
    if (!ok)
        error = QStringLiteral("bad value for --%1").arg(name);
    return ok;
}

const QStringList kFlags = {QStringLiteral("brotli-large-window"),
                            QStringLiteral("no-header-check")};

void applyFlag(ServerConfig& c, const QString& name, bool on)
{
    if (name == QLatin1String("brotli-large-window"))
        c.brotli.largeWindow = on;
    else if (name == QLatin1String("no-header-check"))
        c.checkHeaders = !on;
}

bool applyConfigFile(ServerConfig& c, const QString& path, QString& error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read config file %1").arg(path);
        return false;
    }
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
    if (!doc.isObject()) {
        error = QStringLiteral("config file %1 is not a JSON object").arg(path);
        return false;
    }
    const QJsonObject object = doc.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (kFlags.contains(it.key())) {
            applyFlag(c, it.key(), it.value().toBool());
            continue;
        }
        const QString value =
            it.value().isString() ? it.value().toString() : it.value().toVariant().toString();
        if (!apply(c, it.key(), value, error)) {
            error = QStringLiteral("%1: %2").arg(path, error);
            return false;
        }
    }
    return true;
}

}  // namespace

bool ServerConfig::fromArguments(const QStringList& arguments, ServerConfig& out, QString& error,
                                 bool& helpRequested)
{
    helpRequested = false;
    ServerConfig c;
    c.cipherKey = kpellix_service_defaults::kCipherKey;
    c.cipherIv = kpellix_service_defaults::kCipherIv;
    c.skv = kpellix_service_defaults::kSkv;

    QStringList args = arguments.mid(1);
    if (!args.isEmpty() &&
        (args.first() == QLatin1String("serve") || args.first() == QLatin1String("publish")))
        c.command = args.takeFirst();

    // The config file goes first so that command-line options override it.
    for (int i = 0; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--config") && i + 1 < args.size()) {
            if (!applyConfigFile(c, args[i + 1], error))
                return false;
        }
    }
    QStringList positional;
    for (int i = 0; i < args.size(); ++i) {
        const QString arg = args[i];
        if (arg == QLatin1String("--help") || arg == QLatin1String("-h")) {
            helpRequested = true;
            return false;
        }
        if (!arg.startsWith(QLatin1String("--"))) {
            positional.append(arg);
            continue;
        }
        QString name = arg.mid(2);
        QString value;
        const int eq = name.indexOf(QLatin1Char('='));
        const bool inlineValue = eq >= 0;
        if (inlineValue) {
            value = name.mid(eq + 1);
            name = name.left(eq);
        }
        if (kFlags.contains(name)) {
            applyFlag(c, name, true);
            continue;
        }
        if (!inlineValue) {
            if (i + 1 >= args.size()) {
                error = QStringLiteral("--%1 needs a value").arg(name);
                return false;
            }
            value = args[++i];
        }
        if (name == QLatin1String("config"))
            continue;
        if (!apply(c, name, value, error))
            return false;
    }
    if (c.dataDir.isEmpty()) {
        error = QStringLiteral("--data DIR is required");
        return false;
    }
    if (c.cipherKey.size() != 16 || c.cipherIv.size() != 16 || c.skv.isEmpty()) {
        error = QStringLiteral("the cipher key and IV must be 16 characters and skv non-empty");
        return false;
    }
    if (c.command == QLatin1String("publish")) {
        if (positional.size() != 1 || !args.contains(QStringLiteral("--project"))) {
            error = QStringLiteral("usage: kpellix-server publish --data DIR --project ID FILE");
            return false;
        }
        c.sourceFile = positional.first();
    } else if (!positional.isEmpty()) {
        error = QStringLiteral("unexpected argument %1").arg(positional.first());
        return false;
    }
    out = c;
    return true;
}

QString ServerConfig::helpText()
{
    return QStringLiteral(
        "Usage:\n"
        "  kpellix-server [serve] --data DIR [options]\n"
        "  kpellix-server publish --data DIR --project ID FILE\n"
        "\n"
        "Serve options:\n"
        "  --host ADDR              listen address (default 127.0.0.1)\n"
        "  --port N                 listen port, 0 = any free port (default 8080)\n"
        "  --admin-port N           enable the admin endpoint on 127.0.0.1:N (0 = any free port)\n"
        "  --base-url URL           base of the download URLs (default http://HOST:PORT)\n"
        "  --log FILE               request log (default stderr)\n"
        "  --config FILE            JSON file with any of these options (names without dashes)\n"
        "  --cipher-key K           AES-128 key, 16 characters (default: the build's value)\n"
        "  --cipher-iv IV           CBC IV, 16 characters (default: the build's value)\n"
        "  --skv S                  expected skv request attribute (default: the build's value)\n"
        "  --brotli-quality Q       0..11 (default 9)\n"
        "  --brotli-window BITS     10..24, up to 30 with --brotli-large-window (default 22)\n"
        "  --brotli-large-window    emit the large-window Brotli format\n"
        "  --rate-capacity N        token bucket size per client address and project (default 10)\n"
        "  --rate-per-sec R         tokens regained per second (default 1)\n"
        "  --max-body BYTES         largest accepted request body (default 65536)\n"
        "  --rescan-ms MS           how often the data folder is checked for new versions (default "
        "500)\n"
        "  --threads N              worker threads, push streams included (default 32)\n"
        "  --no-header-check        accept requests without Client-Type / Client-Ver\n"
        "  --help                   this text\n");
}

}  // namespace kserver
