/*
 * Prepares a host home through the host tool and reads back what a host left behind: its events,
 * its log and its peak memory. The readers look at the files afresh on each call, so a test can
 * poll them while a host is running. A file that cannot be opened gives an empty result, or -1 for
 * the memory.
 */
#include "kedgesupport.h"

#include "kmultiprocessfixture.h"

#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>

namespace kedge {

bool initHome(const QString& home, const QString& serverUrl, int seconds)
{
    if (!serverUrl.isEmpty()) {
        return kmp::initHome(home, serverUrl, seconds);
    }
    bool ok = false;
    kmp::runHostTool(
        home,
        {QStringLiteral("settings"), QStringLiteral("set"),
         QStringLiteral("zavazezaz/common/vane_switch"), QStringLiteral(R"({"kpellix":[60]})"),
         QStringLiteral("--type"), QStringLiteral("text")},
        &ok);
    return ok;
}

QList<QJsonObject> events(const QString& home, const QString& name)
{
    QList<QJsonObject> result;
    QFile file(home + QStringLiteral("/events.jsonl"));
    if (!file.open(QIODevice::ReadOnly)) {
        return result;
    }
    for (const QByteArray& line : file.readAll().split('\n')) {
        // A blank or half-written line parses to an empty object, whose name is empty, so it is
        // skipped for a non-empty `name`.
        const QJsonObject event = QJsonDocument::fromJson(line).object();
        if (event.value(QStringLiteral("name")).toString() == name) {
            result.append(event.value(QStringLiteral("fields")).toObject());
        }
    }
    return result;
}

QString libraryLog(const QString& home)
{
    QFile file(home + QStringLiteral("/logs/kpellix.log"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

qint64 peakResidentBytes(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/status").arg(pid));
    if (!file.open(QIODevice::ReadOnly)) {
        return -1;
    }
    static const QRegularExpression hwm(QStringLiteral("^VmHWM:\\s+(\\d+) kB"),
                                        QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = hwm.match(QString::fromLatin1(file.readAll()));
    // The kernel reports the value in units of 1024 bytes: "2048 kB" gives 2097152.
    return match.hasMatch() ? match.captured(1).toLongLong() * 1024 : -1;
}

}  // namespace kedge
