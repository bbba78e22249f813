#include "khostcommands.h"

#include <khost/hostruntime.h>
#include <khost/kccstore.h>
#include <runlib/kcc.h>
#include <runlib/kpluginssettings.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>
#include <QVariantMap>
#include <cerrno>
#include <cstdio>

namespace {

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

QJsonObject storeObject(const QString& store)
{
    QJsonObject object;
    QVariantMap entries;
    khost::KccStore::readAll(store, entries);
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        object.insert(it.key(), toJson(it.value()));
    }
    return object;
}

QVariant read(const QString& store, const QString& key)
{
    runlib::kcc::ReadOptions options;
    options.store = store;
    return runlib::kcc::flushRead(key, QVariant(), options);
}

QList<qint64> servedProjects()
{
    QList<qint64> ids;
    const QJsonObject vane =
        QJsonDocument::fromJson(
            runlib::kcc::flushRead(QStringLiteral("zavazezaz/common/vane_switch"), QString())
                .toString()
                .toUtf8())
            .object();
    for (const QJsonValue& id : vane.value(QStringLiteral("kpellix")).toArray()) {
        // The library serves only positive 32-bit ids and skips the other entries.
        const double number = id.toDouble(0);
        if (id.isDouble() && number >= 1 && number < 2147483648.0) {
            ids.append(static_cast<qint64>(number));
        }
    }
    return ids;
}

// The last request workflow event of the project in the events file.
QJsonObject lastWorkflowEvent(qint64 projectId)
{
    QFile events(khost::HostRuntime::eventsFile());
    QJsonObject last;
    if (!events.open(QIODevice::ReadOnly)) {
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

}  // namespace

void setPrintTag(const QString& tag)
{
    printTag() = tag;
}

void printLine(const QString& line)
{
    const QByteArray text =
        (printTag().isEmpty() ? line : QStringLiteral("[%1] %2").arg(printTag(), line)).toUtf8();
    fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

bool storeUsable()
{
    if (khost::KccStore::isOpen()) {
        return true;
    }
    const QByteArray text =
        QStringLiteral("error: the store cannot be used: %1\n").arg(khost::KccStore::openError()).toUtf8();
    fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stderr);
    fflush(stderr);
    return false;
}

int dumpProject(qint64 projectId)
{
    if (!storeUsable()) {
        return 1;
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
    return 0;
}

int printStatus()
{
    if (!storeUsable()) {
        return 1;
    }
    const QList<qint64> projects = servedProjects();
    if (projects.isEmpty()) {
        printLine(QStringLiteral("no project is served (master switch lists none)"));
    }
    for (qint64 projectId : projects) {
        const QString prefix = QStringLiteral("kpx_%1").arg(projectId);
        runlib::KPluginsSettings settings;
        settings.beginGroup(QStringLiteral("kpellix/%1/notify").arg(projectId));
        const QJsonObject notify =
            QJsonDocument::fromJson(settings.value(QStringLiteral("notify")).toString().toUtf8())
                .object();
        const QJsonObject last = lastWorkflowEvent(projectId);
        printLine(QStringLiteral("project %1: config version %2, ids version %3")
                      .arg(projectId)
                      .arg(read(prefix + "_data", QStringLiteral("config/ver")).toString())
                      .arg(read(prefix + "_ids", QStringLiteral("config/ver")).toString()));
        printLine(QStringLiteral("  notify: next request %1, data version %2, ids updated %3")
                      .arg(static_cast<qint64>(notify.value("nextRequestTime").toDouble()))
                      .arg(static_cast<qint64>(notify.value("configDataVersion").toDouble()))
                      .arg(static_cast<qint64>(notify.value("idsUpdateTime").toDouble())));
        if (!last.isEmpty()) {
            printLine(QStringLiteral("  last workflow: %1, %2, tasks %3, %4 ms")
                          .arg(last.value("request_type").toString(),
                               last.value("terminating_cause").toString(),
                               last.value("task_path").toString(),
                               last.value("time_spent").toString()));
        }
    }
    return 0;
}

int settingsGet(const QString& key)
{
    const QVariant value = runlib::kcc::flushRead(key, QVariant());
    if (!value.isValid()) {
        printLine(QStringLiteral("%1 is not set").arg(key));
        return 1;
    }
    // Integers are printed as they are stored: through a JSON number (a double) a 64-bit
    // value would lose its low digits.
    const int type = value.userType();
    if (type == QMetaType::LongLong || type == QMetaType::ULongLong || type == QMetaType::Int ||
        type == QMetaType::UInt) {
        printLine(value.toString());
        return 0;
    }
    const QJsonValue json = toJson(value);
    printLine(json.isString() ? json.toString()
                              : QString::fromUtf8(QJsonDocument(QJsonArray{json})
                                                      .toJson(QJsonDocument::Compact))
                                    .mid(1)
                                    .chopped(1));
    return 0;
}

int settingsSet(const QString& key, const QString& value, const QString& type)
{
    QVariant typed;
    if (type == QLatin1String("int")) {
        bool ok = false;
        typed = value.toLongLong(&ok);
        if (!ok) {
            printLine(QStringLiteral("not an integer: %1").arg(value));
            return 2;
        }
    } else if (type == QLatin1String("bool")) {
        if (value != QLatin1String("true") && value != QLatin1String("false")) {
            printLine(QStringLiteral("not true or false: %1").arg(value));
            return 2;
        }
        typed = value == QLatin1String("true");
    } else if (type == QLatin1String("json")) {
        QJsonParseError error;
        QJsonDocument::fromJson(value.toUtf8(), &error);
        if (error.error != QJsonParseError::NoError) {
            printLine(QStringLiteral("not JSON: %1").arg(error.errorString()));
            return 2;
        }
        typed = value;
    } else if (type.isEmpty() || type == QLatin1String("text")) {
        typed = value;
    } else {
        printLine(QStringLiteral("unknown type: %1 (int, bool, text or json)").arg(type));
        return 2;
    }
    int storeError = 0;
    if (!runlib::kcc::flushWrite(key, typed, [&storeError](bool, const QVariantMap& info) {
            storeError = info.value(QStringLiteral("ccSdkMdbxError")).toInt();
        })) {
        printLine(storeError == ENOSPC
                      ? QStringLiteral("could not write %1: no space left on the device holding the store").arg(key)
                      : QStringLiteral("could not write %1").arg(key));
        return 1;
    }
    return 0;
}

int setFilter(qint64 projectId, const QStringList& assignments)
{
    QVariantMap filters;
    for (const QString& assignment : assignments) {
        const int eq = assignment.indexOf(QLatin1Char('='));
        if (eq <= 0) {
            printLine(QStringLiteral("expected KEY=VALUE, got %1").arg(assignment));
            return 2;
        }
        filters.insert(assignment.left(eq), assignment.mid(eq + 1));
    }
    khost::HostRuntime::setFilters(projectId, filters);
    if (!khost::HostRuntime::saveConfig()) {
        printLine(QStringLiteral("could not write %1").arg(khost::HostRuntime::hostJsonPath()));
        return 1;
    }
    printLine(QStringLiteral("filters of project %1: %2")
                  .arg(projectId)
                  .arg(QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(filters))
                                             .toJson(QJsonDocument::Compact))));
    return 0;
}
