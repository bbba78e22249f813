// The usage events of the request tasks and the daily usage check. Each function takes
// the values of its event and posts it through the host's data collection with the
// sampling class of the library's setting. Callable from any thread.
#pragma once

#include <QString>
#include <QtGlobal>

struct KRequestContext;

// Fields shared by the probe, ids, download and resolving events.
struct TaskEventRecord
{
    qint64 workflowId = 0;
    qint64 projectId = 0;
    int requestType = 0;
    qint64 localConfigVersion = 0;
    qint64 remoteConfigVersion = 0;
    QString error;
    QString errorDetail;
    qint64 timeSpent = 0;
};

struct ProbeEventRecord : TaskEventRecord
{
    QString result;
    QString cdnIpAddress;
};

struct IdsEventRecord : TaskEventRecord
{
    qint64 localIdsVersion = 0;
    QString requestReason;
    QString serviceTraceId;
};

// Used by the download and by the resolving event alike.
struct ConfigEventRecord : TaskEventRecord
{
    QString downloadMethod;
    QString url;
    QString cdnIpAddress;
};

struct LocalUpdateEventRecord
{
    qint64 workflowId = 0;
    qint64 projectId = 0;
    qint64 remoteConfigVersion = 0;
    qint64 remoteIdsVersion = 0;
    QString updateMethod;
    QString result;
    int errorCode = 0;
    qint64 timeSpent = 0;
};

// Request type, workflow id, project id and both config versions from the context (the
// local version is the one the probe sent, the remote one the probe's answer).
void fillTaskEventFields(const KRequestContext& context, TaskEventRecord& record);

void postProbeEvent(const ProbeEventRecord& record);
void postIdsEvent(const IdsEventRecord& record);
void postConfigDownloadEvent(const ConfigEventRecord& record);
void postConfigResolvingEvent(const ConfigEventRecord& record);
void postLocalUpdateEvent(const LocalUpdateEventRecord& record);
void postUsageEvent();

// Posts "kpellix_usage" at most once per calendar day and library version, keeping the
// marker in the store. Runs on a pool thread at manager start.
void checkDailyUsage();
