/*
 * Drives host processes that share a home and turns what they leave behind into records a test can
 * order and compare. While a KHostProcess runs, its stdout signal feeds readOutput(), which cuts
 * the bytes into lines numbered from one counter shared by the hosts. A test takes lineMark()
 * before an action and passes it as `since` to linesWith() or count() to see what was read
 * afterwards. New lines arrive only while the event loop or a QProcess wait runs. The kmp
 * functions work beside this with one-shot tool runs, edits of host.json and parsing of the two
 * logs.
 */
#include "kmultiprocessfixture.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {
// Number of the last line read from any host. Numbering starts at 1, so the default `since` of 0
// matches every line.
qint64 g_lineSeq = 0;
}

namespace kmp {

qint64 lineMark()
{
    return g_lineSeq + 1;
}

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

QString binary(const QString& name)
{
    return KServerProcess::binary(name);
}

QString sampleFile(int version)
{
    return KServerProcess::sampleFile(version);
}

bool startServer(KServerProcess& server)
{
    return server.addSampleVersions(60, {1}) && server.start();
}

int publishSample(const KServerProcess& server, int sampleVersion)
{
    const QByteArray source = KServerProcess::sampleSource(sampleVersion);
    if (source.isEmpty()) {
        return 0;
    }
    return int(server.publish(source));
}

int armedFaults(const KServerProcess& server)
{
    QByteArray reply;
    if (server.adminGet(QStringLiteral("/admin/faults"), &reply) != 200) {
        return -1;
    }
    int left = 0;
    for (const QJsonValue& fault :
         QJsonDocument::fromJson(reply).object().value(QStringLiteral("faults")).toArray()) {
        // A fault without a "count" reads as 0 and is left out like a used-up one.
        if (fault.toObject().value(QStringLiteral("count")).toInt() > 0) {
            ++left;
        }
    }
    return left;
}

QList<qint64> requestTimes(const KServerProcess& server, const QString& method, const QString& path)
{
    // "<ISO time> <address> <method> <path> <status> <bytes> <ms>ms"
    QList<qint64> times;
    for (const QString& line : server.requestLog()) {
        const QStringList parts = line.trimmed().split(QLatin1Char(' '));
        // Lines with fewer than four fields are skipped, but a matching line with a malformed time
        // still adds an entry of -1.
        if (parts.size() >= 4 && parts.at(2) == method && parts.at(3) == path) {
            times.append(parseIsoMs(parts.at(0)));
        }
    }
    return times;
}

QByteArray runHostTool(const QString& home, const QStringList& args, bool* ok)
{
    QProcess tool;
    tool.setProcessChannelMode(QProcess::SeparateChannels);
    tool.start(binary(QStringLiteral("kpellix-host")),
               QStringList{QStringLiteral("--home"), home} + args);
    const bool finished = tool.waitForStarted(10000) && tool.waitForFinished(20000);
    // Decided before the kill below, so a run that timed out stays a failure whatever its exit
    // code says.
    const bool good = finished && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
    if (!finished) {
        tool.kill();
        tool.waitForFinished(5000);
    }
    if (ok) {
        *ok = good;
    }
    return good ? tool.readAllStandardOutput() : QByteArray();
}

bool initHome(const QString& home, const QString& serverUrl, int seconds)
{
    bool ok = false;
    runHostTool(
        home,
        {QStringLiteral("init"), QStringLiteral("--server"), serverUrl, QStringLiteral("--project"),
         QStringLiteral("60"), QStringLiteral("--interval"), QString::number(seconds)},
        &ok);
    return ok;
}

// The merge is one level deep: {"a":1,"b":2} with {"b":3} gives {"a":1,"b":3}, while a nested
// object is replaced whole. Other top-level members of a readable file are kept.
bool setNetwork(const QString& home, const QVariantMap& network)
{
    QFile file(home + QStringLiteral("/host.json"));
    QJsonObject root;
    if (file.open(QIODevice::ReadOnly)) {
        root = QJsonDocument::fromJson(file.readAll()).object();
        // An open QFile refuses a second open(), so it must be closed before the rewrite.
        file.close();
    }
    QJsonObject section = root.value(QStringLiteral("network")).toObject();
    for (auto it = network.cbegin(); it != network.cend(); ++it) {
        section.insert(it.key(), QJsonValue::fromVariant(it.value()));
    }
    root.insert(QStringLiteral("network"), section);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return false;
    }
    return file.write(QJsonDocument(root).toJson()) > 0;
}

// A failed dump, a missing member and a version that is not a string all give an empty string.
QString storedVersion(const QString& home)
{
    const QJsonObject dump =
        QJsonDocument::fromJson(runHostTool(home, {QStringLiteral("dump"), QStringLiteral("60")}))
            .object();
    return dump.value(QStringLiteral("data"))
        .toObject()
        .value(QStringLiteral("config/ver"))
        .toString();
}

qint64 parseIsoMs(const QString& text)
{
    // The trailing Z makes Qt read the time as UTC; text without an offset would be taken as local
    // time.
    QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
    return time.isValid() ? time.toMSecsSinceEpoch() : -1;
}

QList<KLibLogLine> readLibraryLog(const QString& home)
{
    // "<ISO time> pid <pid> tid <tid> INFO kpellix: <message>"
    static const QRegularExpression line(
        QStringLiteral("^(\\S+) pid (\\d+) tid \\d+ (?:INFO|WARN) [^:]+: (.*)$"));
    QList<KLibLogLine> result;
    QFile file(home + QStringLiteral("/logs/kpellix.log"));
    if (!file.open(QIODevice::ReadOnly)) {
        return result;
    }
    while (!file.atEnd()) {
        const QString text = QString::fromUtf8(file.readLine()).trimmed();
        const QRegularExpressionMatch m = line.match(text);
        // Lines of other levels or another shape are dropped, so the result can be shorter than
        // the log.
        if (!m.hasMatch()) {
            continue;
        }
        result.append({parseIsoMs(m.captured(1)), m.captured(2).toLongLong(), m.captured(3)});
    }
    return result;
}

}  // namespace kmp

KHostProcess::KHostProcess(const QString& home, const QString& tag, const QStringList& runArgs)
    : m_home(home), m_tag(tag), m_runArgs(runArgs)
{
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    // Library log lines go to the shared log file of the home; stderr is not needed.
    m_process.setStandardErrorFile(QProcess::nullDevice());
    connect(&m_process, &QProcess::readyReadStandardOutput, this, &KHostProcess::readOutput);
}

KHostProcess::~KHostProcess()
{
    // Gives the host the chance to end on SIGTERM; QProcess's own destructor would kill it
    // outright.
    stop();
}

bool KHostProcess::start()
{
    m_process.start(kmp::binary(QStringLiteral("kpellix-host")),
                    QStringList{QStringLiteral("--home"), m_home, QStringLiteral("--tag"), m_tag,
                                QStringLiteral("run")} +
                        m_runArgs);
    const bool started = m_process.waitForStarted(10000);
    // Read while the process exists, since processId() answers 0 once it has ended.
    m_pid = m_process.processId();
    return started;
}

void KHostProcess::stop()
{
    if (m_process.state() == QProcess::NotRunning) {
        return;
    }
    m_process.terminate();
    if (!m_process.waitForFinished(10000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    // Collects what is left in the pipe, so lines() holds the last complete lines when stop()
    // returns.
    readOutput();
}

void KHostProcess::killNow()
{
    if (m_process.state() == QProcess::NotRunning) {
        return;
    }
    m_process.kill();
    m_process.waitForFinished(10000);
    readOutput();
}

bool KHostProcess::isRunning() const
{
    return m_process.state() != QProcess::NotRunning;
}

void KHostProcess::readOutput()
{
    // A read may end inside a line or a UTF-8 character, so bytes wait here until their newline
    // comes. With tag h1, "[h1] rea" followed by "dy\n[h1] x" gives the line "ready" and keeps
    // "[h1] x".
    m_partial += m_process.readAllStandardOutput();
    // Lines cut in the same call share this time; `seq` is what orders them.
    const qint64 now = kmp::nowMs();
    const QString prefix = QStringLiteral("[%1] ").arg(m_tag);
    int end = 0;
    while ((end = m_partial.indexOf('\n')) >= 0) {
        QString text = QString::fromUtf8(m_partial.left(end));
        m_partial.remove(0, end + 1);
        if (text.startsWith(prefix)) {
            text = text.mid(prefix.size());
        }
        m_lines.append({++g_lineSeq, now, text});
    }
}

QList<KHostLine> KHostProcess::linesWith(const QString& needle, qint64 since) const
{
    QList<KHostLine> found;
    for (const KHostLine& line : m_lines) {
        if (line.seq >= since && line.text.contains(needle)) {
            found.append(line);
        }
    }
    return found;
}

int KHostProcess::count(const QString& needle, qint64 since) const
{
    return linesWith(needle, since).size();
}

QString KHostProcess::allText() const
{
    QStringList texts;
    for (const KHostLine& line : m_lines) {
        // Puts back the tag that readOutput() stripped. Tag and text share one arg() call, so a
        // "%3" inside the tag stays as it is.
        texts.append(QStringLiteral("%1 [%2] %3").arg(line.receivedMs).arg(m_tag, line.text));
    }
    return texts.join(QLatin1Char('\n'));
}
