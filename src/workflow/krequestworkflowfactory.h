// Builds the request workflow of each project trigger: a fresh request context, the
// workflow's own network manager and the first task of the trigger, with the outcome and
// error callbacks bound weakly to the project. Main thread.
#pragma once

#include <QSharedPointer>
#include <memory>

class KProject;
class KRequestWorkflow;

enum class WorkflowTrigger
{
    Startup,       // the project's start(): StartupRequest, conditional probe
    Scheduled,     // the project's timer: ScheduledRequest, conditional probe
    MessageProbe,  // push message, newer version: MessageDriven, conditional probe
    MessageIds,    // push message, same version: MessageDriven, ids request
    FilterChange,  // the client's filters changed: FilterChange, plain probe
};

// Null when the project is gone.
QSharedPointer<KRequestWorkflow> createRequestWorkflow(WorkflowTrigger trigger,
                                                       const std::weak_ptr<KProject>& project);
