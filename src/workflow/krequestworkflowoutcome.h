// What a request workflow hands back to its project when it ends: an outcome after a
// chain that ran to its end, an error record after a fatal task.
#pragma once

#include <QMetaType>
#include <QtGlobal>

struct RequestWorkflowOutcome
{
    int requestType = 0;       // KRequestWorkflow::RequestType
    qint64 configVersion = 0;  // remote version found by the probe, 0 without one
    qint64 idsUpdateTime = 0;  // end time (ms since the epoch) when the ids were updated, else 0
};

struct RequestWorkflowError
{
    int requestType = 0;
    qint64 retryDelay = 0;  // retry delay in ms asked for by the ids service, 0 without one
};

Q_DECLARE_METATYPE(RequestWorkflowOutcome)
