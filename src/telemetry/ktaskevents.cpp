/*
 * Turns event records into text fields, posts them under their event names, and decides whether
 * the usage event is due. fillTaskEventFields copies the context part of a task record, and the
 * remaining values are the caller's to set. taskFields then supplies the common part of the probe,
 * ids, download and resolving events, while the local update event builds its own map.
 */
#include "telemetry/ktaskevents.h"

#include "settings/ksettings.h"
#include "telemetry/kpellixevents.h"
#include "workflow/kpellixtask.h"
#include "workflow/krequestcontext.h"

#include <QDate>
#include <QMap>

namespace {

using Fields = QMap<QString, QString>;

// Versions and the project id travel as 32-bit values in the task events.
QString as32(qint64 value)
{
    // Values beyond 32 bits lose their upper half: 4,294,967,297 is sent as "1".
    return QString::number(static_cast<qint32>(value));
}

Fields taskFields(const TaskEventRecord& record)
{
    Fields fields;
    // The workflow id and time_spent keep all 64 bits, unlike the values passed through as32.
    fields.insert(QStringLiteral("workflow_id"), QString::number(record.workflowId));
    fields.insert(QStringLiteral("project_id"), as32(record.projectId));
    fields.insert(QStringLiteral("request_type"), requestTypeText(record.requestType));
    fields.insert(QStringLiteral("local_config_version"), as32(record.localConfigVersion));
    fields.insert(QStringLiteral("remote_config_version"), as32(record.remoteConfigVersion));
    fields.insert(QStringLiteral("error"), record.error);
    fields.insert(QStringLiteral("error_detail"), record.errorDetail);
    fields.insert(QStringLiteral("time_spent"), QString::number(record.timeSpent));
    return fields;
}

// Shared by the download and resolving events, so a field added here appears in both.
Fields configFields(const ConfigEventRecord& record)
{
    Fields fields = taskFields(record);
    fields.insert(QStringLiteral("download_method"), record.downloadMethod);
    fields.insert(QStringLiteral("url"), record.url);
    fields.insert(QStringLiteral("cdn_ip_address"), record.cdnIpAddress);
    return fields;
}

}  // namespace

// Touches only these five values; error, errorDetail and timeSpent keep what the record already
// held.
void fillTaskEventFields(const KRequestContext& context, TaskEventRecord& record)
{
    record.requestType = context.requestType;
    record.workflowId = context.workflowId;
    record.projectId = context.projectId;
    record.localConfigVersion = context.probeRequest.version;
    record.remoteConfigVersion = static_cast<qint64>(context.probeResponse.version);
}

void postProbeEvent(const ProbeEventRecord& record)
{
    Fields fields = taskFields(record);
    fields.insert(QStringLiteral("result"), record.result);
    fields.insert(QStringLiteral("cdn_ip_address"), record.cdnIpAddress);
    postEvent(QStringLiteral("kpellix_probe"), fields);
}

void postIdsEvent(const IdsEventRecord& record)
{
    Fields fields = taskFields(record);
    fields.insert(QStringLiteral("local_ids_version"), QString::number(record.localIdsVersion));
    fields.insert(QStringLiteral("request_reason"), record.requestReason);
    fields.insert(QStringLiteral("service_trace_id"), record.serviceTraceId);
    postEvent(QStringLiteral("kpellix_ids"), fields);
}

void postConfigDownloadEvent(const ConfigEventRecord& record)
{
    postEvent(QStringLiteral("kpellix_configdownload"), configFields(record));
}

void postConfigResolvingEvent(const ConfigEventRecord& record)
{
    postEvent(QStringLiteral("kpellix_configresolving"), configFields(record));
}

void postLocalUpdateEvent(const LocalUpdateEventRecord& record)
{
    Fields fields;
    fields.insert(QStringLiteral("workflow_id"), QString::number(record.workflowId));
    // The 32-bit project id, widened again.
    fields.insert(QStringLiteral("project_id"), as32(record.projectId));
    // Sent in full here, whereas the task events cut the same field to 32 bits: version
    // 4,294,967,297 reads "1" there and is unchanged here.
    fields.insert(QStringLiteral("remote_config_version"),
                  QString::number(record.remoteConfigVersion));
    fields.insert(QStringLiteral("remote_ids_version"), QString::number(record.remoteIdsVersion));
    fields.insert(QStringLiteral("update_method"), record.updateMethod);
    fields.insert(QStringLiteral("result"), record.result);
    fields.insert(QStringLiteral("errorcode"), QString::number(record.errorCode));
    fields.insert(QStringLiteral("time_spent"), QString::number(record.timeSpent));
    postEvent(QStringLiteral("kpellix_localupdate"), fields);
}

void postUsageEvent()
{
    postEvent(QStringLiteral("kpellix_usage"), Fields());
}

void checkDailyUsage()
{
    const QDate today = QDate::currentDate();
    const UsageEventInfo marker = readUsageEventInfo();
    // A missing marker carries Julian day 0, which precedes today, so the first check posts. A
    // changed library version posts again on the same day; with the version unchanged, a clock set
    // back posts nothing until the date passes the marker's.
    if (today > marker.date || marker.sdkVersion != sdkVersion()) {
        UsageEventInfo fresh;
        fresh.sdkVersion = sdkVersion();
        fresh.date = today;
        // The marker goes first, so once it is stored, an event that postEvent drops is not
        // retried on the same day.
        writeUsageEventInfo(fresh);
        postUsageEvent();
    }
}
