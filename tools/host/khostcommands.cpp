#include "khostcommands.h"

#include <khost/configuration/ksyncstatus.h>
#include <khost/hostruntime.h>
#include <runlib/kcc.h>
#include <runlib/kpluginssettings.h>

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>
#include <QVariantMap>
#include <QVector>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Holds the tag that setPrintTag writes and printLine reads. As a static inside the function it is
// built on first use and does not depend on the start-up order of other statics.
QString& printTag()
{
    static QString tag;
    return tag;
}

QJsonValue toJson(const QVariant& value)
{
    switch (value.userType()) {
        case QMetaType::QByteArray:
            return QString::fromUtf8(value.toByteArray());
        case QMetaType::QStringList:
            return QJsonArray::fromStringList(value.toStringList());
        default:
            return QJsonValue::fromVariant(value);
    }
}

// A store that yields no entries gives an empty object, so a dump always has the same sections.
QJsonObject storeObject(const QString& store)
{
    QJsonObject object;
    QVariantMap entries;
    khost::HostRuntime::current()->readStore(store, entries);
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        object.insert(it.key(), toJson(it.value()));
    }
    return object;
}

// The default is an invalid QVariant, so a missing key can be told from a stored value;
// storedVersion turns it into an empty text.
QVariant read(const QString& store, const QString& key)
{
    runlib::kcc::ReadOptions options;
    options.store = store;
    return runlib::kcc::flushRead(key, QVariant(), options);
}

// The last request workflow event of the project in the events file.
QJsonObject lastWorkflowEvent(qint64 projectId)
{
    const QString path = khost::HostRuntime::current()->eventsFile();
    QJsonObject last;
    // Opened without blocking and read only as a plain file: a FIFO in its place would
    // hold the command forever.
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat st;
    const bool plain = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    QFile events;
    if (!plain || !events.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        static bool named = false;
        if ((fd >= 0 || errno != ENOENT) && !named) {
            named = true;
            printError(QStringLiteral("cannot read the events file %1: %2")
                           .arg(path, fd >= 0 || errno == ELOOP
                                          ? QStringLiteral("not a regular file")
                                          : QString::fromLocal8Bit(std::strerror(errno))));
        }
        if (fd >= 0) {
            ::close(fd);
        }
        return last;
    }
    while (!events.atEnd()) {
        const QJsonObject event = QJsonDocument::fromJson(events.readLine()).object();
        const QJsonObject fields = event.value(QStringLiteral("fields")).toObject();
        if (event.value(QStringLiteral("name")).toString() ==
                QLatin1String("kpellix_requestworkflowevent") &&
            fields.value(QStringLiteral("project_id")).toString() == QString::number(projectId)) {
            last = fields;
        }
    }
    return last;
}

// "in 9 min", "3 h 5 min ago": how far a time is from now, in its two largest units.
QString relativeTime(qint64 ms, qint64 nowMs)
{
    const qint64 seconds = (ms > nowMs ? ms - nowMs : nowMs - ms) / 1000;
    QString span;
    if (seconds < 60) {
        span = QStringLiteral("%1 s").arg(seconds);
    } else if (seconds < 3600) {
        span = QStringLiteral("%1 min").arg(seconds / 60);
    } else if (seconds < 86400) {
        span = seconds % 3600 >= 60
                   ? QStringLiteral("%1 h %2 min").arg(seconds / 3600).arg(seconds % 3600 / 60)
                   : QStringLiteral("%1 h").arg(seconds / 3600);
    } else {
        span = seconds % 86400 >= 3600
                   ? QStringLiteral("%1 d %2 h").arg(seconds / 86400).arg(seconds % 86400 / 3600)
                   : QStringLiteral("%1 d").arg(seconds / 86400);
    }
    return ms > nowMs ? QStringLiteral("in %1").arg(span) : QStringLiteral("%1 ago").arg(span);
}

// A notify-record time as a person reads it; a record without the time (0) shows "none".
QString localTime(qint64 ms, qint64 nowMs)
{
    if (ms <= 0) {
        return QStringLiteral("none");
    }
    return QStringLiteral("%1 (%2)").arg(QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().toString(
                                             QStringLiteral("yyyy-MM-dd HH:mm:ss")),
                                         relativeTime(ms, nowMs));
}

// The machine form of a time: milliseconds and the local ISO text with its offset, or
// null when the record has none.
QJsonValue jsonTime(qint64 ms)
{
    if (ms <= 0) {
        return QJsonValue::Null;
    }
    return QJsonObject{
        {QStringLiteral("ms"), ms},
        {QStringLiteral("local"),
         QDateTime::fromMSecsSinceEpoch(ms)
             .toOffsetFromUtc(QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().offsetFromUtc())
             .toString(Qt::ISODate)}};
}

// A stored version ("config/ver"), absent as an empty text.
QString storedVersion(qint64 projectId, const char* store)
{
    // Project 400 with "ids" reads from the store kpx_400_ids. The version stays text here, so
    // callers can tell an absent one from 0.
    return read(QStringLiteral("kpx_%1_%2").arg(projectId).arg(QLatin1String(store)),
                QStringLiteral("config/ver"))
        .toString();
}

// The sync state of a project, machine form.
QJsonObject syncJson(const khost::KSyncStatus& sync)
{
    QJsonValue attempt = QJsonValue::Null;
    if (sync.lastAttemptMs > 0) {
        QJsonObject object{
            {QStringLiteral("time"), jsonTime(sync.lastAttemptMs)},
            {QStringLiteral("result"),
             sync.lastAttemptOk ? QStringLiteral("success") : QStringLiteral("failure")},
            {QStringLiteral("requestType"), sync.lastRequestType}};
        if (!sync.lastAttemptOk) {
            object.insert(QStringLiteral("errorKind"), sync.errorKind);
            object.insert(QStringLiteral("errorMessage"), sync.errorMessage);
            object.insert(QStringLiteral("errorStep"), sync.errorStep);
            object.insert(QStringLiteral("cause"), sync.causeText());
        }
        attempt = object;
    }
    // Whole seconds, as the text form prints them.
    const qint64 staleAfterSeconds = sync.staleAfterMs / 1000;
    return QJsonObject{
        {QStringLiteral("state"), khost::KSyncStatus::stateText(sync.state)},
        {QStringLiteral("lastAttempt"), attempt},
        {QStringLiteral("lastSuccess"), jsonTime(sync.lastSuccessMs)},
        {QStringLiteral("failedAttempts"), sync.failedAttempts},
        {QStringLiteral("stale"), sync.stale},
        {QStringLiteral("staleAfterSeconds"), static_cast<double>(staleAfterSeconds)}};
}

// The sync state of a project, as a person reads it.
void printSync(const khost::KSyncStatus& sync, qint64 now)
{
    printLine(QStringLiteral("  sync: %1").arg(khost::KSyncStatus::stateText(sync.state)));
    if (sync.lastAttemptMs <= 0) {
        printLine(QStringLiteral("  last attempt: none"));
    } else if (sync.lastAttemptOk) {
        printLine(QStringLiteral("  last attempt: %1, succeeded (%2)")
                      .arg(localTime(sync.lastAttemptMs, now), sync.lastRequestType));
    } else {
        printLine(
            QStringLiteral("  last attempt: %1, failed (%2): %3")
                .arg(localTime(sync.lastAttemptMs, now), sync.lastRequestType, sync.causeText()));
    }
    printLine(QStringLiteral("  last success: %1, failed attempts since: %2")
                  .arg(localTime(sync.lastSuccessMs, now))
                  .arg(sync.failedAttempts));
    printLine(QStringLiteral("  stored data older than %1 s: %2")
                  .arg(sync.staleAfterMs / 1000)
                  .arg(sync.stale ? QStringLiteral("yes") : QStringLiteral("no")));
}

}  // namespace

QList<qint64> servedProjects()
{
    QList<qint64> ids;
    const QJsonObject vane =
        QJsonDocument::fromJson(
            runlib::kcc::flushRead(QStringLiteral("zavazezaz/common/vane_switch"), QString())
                .toString()
                .toUtf8())
            .object();
    for (const QJsonValue id : vane.value(QStringLiteral("kpellix")).toArray()) {
        // The library serves only positive 32-bit ids and skips the other entries.
        const double number = id.toDouble(0);
        if (id.isDouble() && number >= 1 && number < 2147483648.0) {
            ids.append(static_cast<qint64>(number));
        }
    }
    return ids;
}

void printWarning(const QString& line)
{
    printError(QStringLiteral("warning: %1").arg(line));
}

const QStringList& knownSettingsKeys()
{
    static const QStringList keys = {
        QStringLiteral("zavazezaz/common/vane_switch"),
        QStringLiteral("zavazezaz/plugin/kpellix/EnvMode"),
        QStringLiteral("zavazezaz/plugin/kpellix/i18nSwitch"),
        QStringLiteral("zavazezaz/plugins/kpellix/analysis_mode_switch_on"),
        QStringLiteral("zavazezaz/plugins/kpellix/cdndomain"),
        QStringLiteral("zavazezaz/plugins/kpellix/max_request_interval_secs"),
        QStringLiteral("zavazezaz/plugins/kpellix/min_request_interval_secs"),
        QStringLiteral("zavazezaz/plugins/kpellix/request_event_kdc_proba"),
        QStringLiteral("zavazezaz/plugins/kpellix/request_interval_secs"),
        QStringLiteral("zavazezaz/plugins/kpellix/serverdomain"),
        QStringLiteral("zavazezaz/plugins/kpellix/usage_event_info")};
    return keys;
}

QString nearestKnownKey(const QString& key)
{
    // Edit distance, one row at a time; keys are short.
    const auto distance = [](const QString& a, const QString& b) {
        QVector<int> row(b.size() + 1);
        for (int j = 0; j <= b.size(); ++j) {
            row[j] = j;
        }
        for (int i = 1; i <= a.size(); ++i) {
            int diagonal = row[0];
            row[0] = i;
            for (int j = 1; j <= b.size(); ++j) {
                const int above = row[j];
                row[j] = qMin(qMin(row[j] + 1, row[j - 1] + 1),
                              diagonal + (a.at(i - 1) == b.at(j - 1) ? 0 : 1));
                diagonal = above;
            }
        }
        return row[b.size()];
    };
    QString nearest;
    int best = std::numeric_limits<int>::max();
    for (const QString& known : knownSettingsKeys()) {
        const int d = distance(key, known);
        if (d < best) {
            best = d;
            nearest = known;
        }
    }
    return nearest;
}

void printError(const QString& line)
{
    // The line is built whole and written in one call, then flushed, so it shows at once even when
    // the stream goes to a file or pipe. The tag is not added to errors.
    const QByteArray text = QStringLiteral("kpellix-host: %1\n").arg(line).toUtf8();
    fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stderr);
    fflush(stderr);
}

void setPrintTag(const QString& tag)
{
    printTag() = tag;
}

void printLine(const QString& line)
{
    // Tag and line are filled in by one arg() call, so a % sequence inside the tag is not mistaken
    // for the place of the line. With an empty tag the line is printed bare.
    const QByteArray text =
        (printTag().isEmpty() ? line : QStringLiteral("[%1] %2").arg(printTag(), line)).toUtf8();
    fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

// Commands that would otherwise show an unusable store as an empty one call this first. It prints
// the reason itself, so the caller just returns 1.
bool storeUsable()
{
    if (khost::HostRuntime::current()->storeIsOpen()) {
        return true;
    }
    const QByteArray text = QStringLiteral("error: the store cannot be used: %1\n")
                                .arg(khost::HostRuntime::current()->storeOpenError())
                                .toUtf8();
    fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stderr);
    fflush(stderr);
    return false;
}

int dumpProject(qint64 projectId)
{
    if (!storeUsable()) {
        return 1;
    }
    // What is stored is printed all the same (it may be left from when the project was
    // served), but the exit code tells a script that the library no longer keeps it.
    // With no master switch at all (a home being set up, a store started afresh) there is
    // no list to hold the id against: only the warning.
    const bool switchSet =
        runlib::kcc::flushRead(QStringLiteral("zavazezaz/common/vane_switch"), QVariant())
            .isValid();
    const bool served = servedProjects().contains(projectId);
    if (!served) {
        printWarning(switchSet ? QStringLiteral("project %1 is not served: the master switch "
                                                "(zavazezaz/common/vane_switch) does not list it")
                                     .arg(projectId)
                               : QStringLiteral("project %1 is not served: no master switch "
                                                "(zavazezaz/common/vane_switch) is set")
                                     .arg(projectId));
    }
    const QString prefix = QStringLiteral("kpx_%1").arg(projectId);
    QJsonObject dump;
    dump.insert(QStringLiteral("project"), projectId);
    dump.insert(QStringLiteral("data"), storeObject(prefix + QStringLiteral("_data")));
    dump.insert(QStringLiteral("ids"), storeObject(prefix + QStringLiteral("_ids")));
    dump.insert(QStringLiteral("id_key"), storeObject(prefix + QStringLiteral("_id_key")));
    const QByteArray text = QJsonDocument(dump).toJson(QJsonDocument::Indented);
    fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stdout);
    fflush(stdout);
    return served || !switchSet ? 0 : 1;
}

int printStatus(bool json)
{
    if (!storeUsable()) {
        return 1;
    }
    const QList<qint64> projects = servedProjects();
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QJsonArray machine;
    if (projects.isEmpty() && !json) {
        printLine(QStringLiteral("no project is served (master switch lists none)"));
    }
    for (qint64 projectId : projects) {
        runlib::KPluginsSettings settings;
        settings.beginGroup(QStringLiteral("kpellix/%1/notify").arg(projectId));
        const QJsonObject notify =
            QJsonDocument::fromJson(settings.value(QStringLiteral("notify")).toString().toUtf8())
                .object();
        const QJsonObject last = lastWorkflowEvent(projectId);
        const QString configVersion = storedVersion(projectId, "data");
        const QString idsVersion = storedVersion(projectId, "ids");
        const qint64 nextRequest = static_cast<qint64>(notify.value("nextRequestTime").toDouble());
        const qint64 dataVersion =
            static_cast<qint64>(notify.value("configDataVersion").toDouble());
        const qint64 idsUpdated = static_cast<qint64>(notify.value("idsUpdateTime").toDouble());
        if (json) {
            const auto version = [](const QString& text) {
                return text.isEmpty() ? QJsonValue(QJsonValue::Null)
                                      : QJsonValue(text.toLongLong());
            };
            QJsonObject record{{QStringLiteral("project"), projectId},
                               {QStringLiteral("configVersion"), version(configVersion)},
                               {QStringLiteral("idsVersion"), version(idsVersion)}};
            record.insert(
                QStringLiteral("notify"),
                notify.isEmpty()
                    ? QJsonValue(QJsonValue::Null)
                    : QJsonObject{{QStringLiteral("nextRequestTime"), jsonTime(nextRequest)},
                                  {QStringLiteral("configDataVersion"),
                                   dataVersion > 0 ? QJsonValue(dataVersion)
                                                   : QJsonValue(QJsonValue::Null)},
                                  {QStringLiteral("idsUpdateTime"), jsonTime(idsUpdated)}});
            record.insert(QStringLiteral("lastWorkflow"),
                          last.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(last));
            record.insert(QStringLiteral("sync"),
                          syncJson(khost::KSyncStatus::read(projectId, now)));
            machine.append(record);
            continue;
        }
        const auto orNone = [](const QString& text) {
            return text.isEmpty() ? QStringLiteral("none") : text;
        };
        printLine(QStringLiteral("project %1: config version %2, ids version %3")
                      .arg(projectId)
                      .arg(orNone(configVersion), orNone(idsVersion)));
        printLine(QStringLiteral("  next request %1").arg(localTime(nextRequest, now)));
        printLine(QStringLiteral("  published data version %1, ids updated %2")
                      .arg(dataVersion > 0 ? QString::number(dataVersion) : QStringLiteral("none"),
                           localTime(idsUpdated, now)));
        if (!last.isEmpty()) {
            printLine(QStringLiteral("  last workflow: %1, %2, tasks %3, %4 ms")
                          .arg(last.value("request_type").toString(),
                               last.value("terminating_cause").toString(),
                               last.value("task_path").toString(),
                               last.value("time_spent").toString()));
        } else {
            printLine(QStringLiteral("  last workflow: none"));
        }
        printSync(khost::KSyncStatus::read(projectId, now), now);
    }
    if (json) {
        const QByteArray text = QJsonDocument(QJsonObject{{QStringLiteral("projects"), machine}})
                                    .toJson(QJsonDocument::Indented);
        fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stdout);
        fflush(stdout);
    }
    return 0;
}

namespace {

// A stored setting as `settings get` prints it.
QString settingText(const QVariant& value)
{
    // Integers are printed as they are stored: through a JSON number (a double) a 64-bit
    // value would lose its low digits.
    const int type = value.userType();
    if (type == QMetaType::LongLong || type == QMetaType::ULongLong || type == QMetaType::Int ||
        type == QMetaType::UInt) {
        return value.toString();
    }
    const QJsonValue json = toJson(value);
    return json.isString()
               ? json.toString()
               : QString::fromUtf8(QJsonDocument(QJsonArray{json}).toJson(QJsonDocument::Compact))
                     .mid(1)
                     .chopped(1);
}

}  // namespace

int settingsGet(const QString& key)
{
    const QVariant value = runlib::kcc::flushRead(key, QVariant());
    if (!value.isValid()) {
        printError(QStringLiteral("%1 is not set").arg(key));
        return 1;
    }
    printLine(settingText(value));
    return 0;
}

int settingsSet(const QString& key, const QString& value, const QString& type)
{
    QVariant typed;
    if (type == QLatin1String("int")) {
        bool ok = false;
        typed = value.toLongLong(&ok);
        if (!ok) {
            printError(QStringLiteral("not an integer: %1").arg(value));
            return 2;
        }
    } else if (type == QLatin1String("bool")) {
        if (value != QLatin1String("true") && value != QLatin1String("false")) {
            printError(QStringLiteral("not true or false: %1").arg(value));
            return 2;
        }
        typed = value == QLatin1String("true");
    } else if (type == QLatin1String("json")) {
        QJsonParseError error;
        QJsonDocument::fromJson(value.toUtf8(), &error);
        if (error.error != QJsonParseError::NoError) {
            printError(QStringLiteral("not JSON: %1").arg(error.errorString()));
            return 2;
        }
        typed = value;
    } else if (type.isEmpty() || type == QLatin1String("text")) {
        typed = value;
    } else {
        printError(QStringLiteral("unknown type: %1 (int, bool, text or json)").arg(type));
        return 2;
    }
    if (key.startsWith(QLatin1String("zavazezaz/")) && !knownSettingsKeys().contains(key)) {
        printWarning(QStringLiteral("the library never reads %1; the nearest key it reads is %2")
                         .arg(key, nearestKnownKey(key)));
    }
    int storeError = 0;
    if (!runlib::kcc::flushWrite(key, typed, [&storeError](bool, const QVariantMap& info) {
            storeError = info.value(QStringLiteral("ccSdkMdbxError")).toInt();
        })) {
        printError(storeError == ENOSPC
                       ? QStringLiteral(
                             "could not write %1: no space left on the device holding the store")
                             .arg(key)
                       : QStringLiteral("could not write %1").arg(key));
        return 1;
    }
    return 0;
}

int settingsList()
{
    QVariantMap entries;
    if (!storeUsable() || !khost::HostRuntime::current()->readStore(QString(), entries)) {
        return 1;
    }
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        printLine(QStringLiteral("%1 = %2").arg(it.key(), settingText(it.value())));
    }
    return 0;
}

int settingsUnset(const QString& key)
{
    if (!storeUsable()) {
        return 1;
    }
    if (!runlib::kcc::flushRead(key, QVariant()).isValid()) {
        printError(QStringLiteral("%1 is not set").arg(key));
        return 1;
    }
    runlib::kcc::IStoreService* service = runlib::kcc::service();
    std::atomic<int> outcome{-1};  // -1 pending, else the LMDB return code
    runlib::kcc::WriteOptions options;
    options.callback = [&outcome](bool ok, const QVariantMap& info) {
        const int code = info.value(QStringLiteral("ccSdkMdbxError")).toInt();
        outcome = ok ? 0 : (code != 0 ? code : 1);
    };
    runlib::kcc::WriteOp remove;
    remove.key = key;
    remove.kind = runlib::kcc::WriteOp::Delete;
    if (!service || !service->writeOne({remove}, options)) {
        printError(QStringLiteral("could not remove %1").arg(key));
        return 1;
    }
    khost::HostRuntime::current()->waitForStoreWrites();
    if (outcome != 0) {
        printError(QStringLiteral("could not remove %1").arg(key));
        return 1;
    }
    return 0;
}

int setFilter(qint64 projectId, const QStringList& assignments)
{
    if (!servedProjects().contains(projectId)) {
        printWarning(QStringLiteral("project %1 is not served: the master switch "
                                    "(zavazezaz/common/vane_switch) does not list it, so no "
                                    "host uses these filters")
                         .arg(projectId));
    }
    QVariantMap filters =
        khost::HostRuntime::current()->config().filters.value(QString::number(projectId)).toMap();
    for (const QString& assignment : assignments) {
        const int eq = assignment.indexOf(QLatin1Char('='));
        if (eq <= 0) {
            printError(QStringLiteral("expected KEY=VALUE, got '%1'").arg(assignment));
            return 2;
        }
        const QString key = assignment.left(eq);
        const QString value = assignment.mid(eq + 1);
        // "KEY=" takes the key out; an empty filter value is never meant.
        if (value.isEmpty()) {
            filters.remove(key);
        } else {
            filters.insert(key, value);
        }
    }
    khost::HostRuntime::current()->setFilters(projectId, filters);
    if (!khost::HostRuntime::current()->saveConfig()) {
        printError(QStringLiteral("could not write %1")
                       .arg(khost::HostRuntime::current()->hostJsonPath()));
        return 1;
    }
    printLine(QStringLiteral("filters of project %1: %2")
                  .arg(projectId)
                  .arg(QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(filters))
                                             .toJson(QJsonDocument::Compact))));
    return 0;
}
