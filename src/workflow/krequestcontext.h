// KRequestContext: the record one request workflow shares with all its tasks. Earlier
// tasks leave their requests, responses and resolve results here for the later ones.
// Within a workflow only one task runs at a time, so no member is written concurrently.
#pragma once

#include "protocol/krequests.h"
#include "protocol/kresponses.h"
#include "resolve/kresolveresults.h"

#include <QString>
#include <QtGlobal>

struct KRequestContext
{
    int requestType = 0;    // KRequestWorkflow::RequestType
    qint64 workflowId = 0;  // creation time of the workflow, ms since the epoch
    qint64 projectId = 0;
    KPellixProbeRequest probeRequest;
    KPellixProbeResponse probeResponse;  // result 1111 (Unknown) until a probe answered
    int configKind = 3;                  // ConfigUpdateKind, 3 = Unknown until a download
    QString configReserved;              // kept empty; no task writes it
    KPellixConfigResponse configResponse;
    KPellixIdsRequest idsRequest;
    KPellixIdsResponse idsResponse;  // result 1 (Unknown) until ids were found
    FullResolveResult fullResult;
    DiffResolveResult diffResult;
    ResolveError resolveError;
};
