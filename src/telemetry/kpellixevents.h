// Posting of the library's usage events to the host's data-collection service. Every
// event carries the base fields "sdk_version" and "probability" before its own fields.
// Any thread; events are dropped silently when the host has no data-collection object.
#pragma once

#include <QMap>
#include <QString>

// The sampling class sent with every event: the setting requestEventKdcProba() (read
// once per process) when it is 0, 100 or 1000, else 1.
int eventSamplingClass();

// Posts `name` with the base fields followed by `ownFields`.
void postEvent(const QString& name, const QMap<QString, QString>& ownFields);

// "kpellix_requestworkflowevent": workflow_id, project_id, request_type, task_path,
// terminating_cause, time_spent.
void postRequestWorkflowEvent(const QMap<QString, QString>& ownFields);
