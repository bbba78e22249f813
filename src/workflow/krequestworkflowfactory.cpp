#include "workflow/krequestworkflowfactory.h"

#include "project/knetworkmoduleloader.h"
#include "project/kproject.h"
#include "protocol/krequests.h"
#include "update/kidsupdatetask.h"
#include "update/kprobetask.h"
#include "update/kprobewithcondictionalidsupdatetask.h"
#include "workflow/krequestcontext.h"
#include "workflow/krequestworkflow.h"

namespace {

KRequestWorkflow::RequestType requestTypeOf(WorkflowTrigger trigger)
{
    switch (trigger) {
        case WorkflowTrigger::Startup:
            return KRequestWorkflow::StartupRequest;
        case WorkflowTrigger::Scheduled:
            return KRequestWorkflow::ScheduledRequest;
        case WorkflowTrigger::MessageProbe:
        case WorkflowTrigger::MessageIds:
            return KRequestWorkflow::MessageDriven;
        case WorkflowTrigger::FilterChange:
            return KRequestWorkflow::FilterChange;
    }
    return KRequestWorkflow::None;
}

QSharedPointer<KPellixTask> firstTaskOf(WorkflowTrigger trigger,
                                        const QSharedPointer<KRequestContext>& context,
                                        const QSharedPointer<INetworkManager>& network)
{
    switch (trigger) {
        case WorkflowTrigger::Startup:
        case WorkflowTrigger::Scheduled:
        case WorkflowTrigger::MessageProbe:
            return QSharedPointer<KProbeWithCondictionalIdsUpdateTask>::create(context, network);
        case WorkflowTrigger::MessageIds:
            return QSharedPointer<KIdsUpdateTask>::create(context, network,
                                                          IdsRequestReason::MessageDriven);
        case WorkflowTrigger::FilterChange:
            return QSharedPointer<KProbeTask>::create(context, network);
    }
    return {};
}

}  // namespace

QSharedPointer<KRequestWorkflow> createRequestWorkflow(WorkflowTrigger trigger,
                                                       const std::weak_ptr<KProject>& project)
{
    // Every trigger needs the project's id, the filter change included: a workflow for a
    // project that is gone could only run against project 0.
    std::shared_ptr<KProject> alive = project.lock();
    if (!alive) {
        return {};
    }
    auto context = QSharedPointer<KRequestContext>::create();
    // Must be set before the workflow is built: its constructor copies this id and names the
    // request lock after it, so project 42 locks on "kpx_request_semaphore_42".
    context->projectId = alive->projectId();
    QSharedPointer<INetworkManager> network = createSharedNetworkManager();
    QSharedPointer<KPellixTask> firstTask = firstTaskOf(trigger, context, network);
    auto workflow =
        QSharedPointer<KRequestWorkflow>::create(requestTypeOf(trigger), firstTask, context);
    // The callbacks capture the weak pointer, so a running workflow does not keep its project
    // alive. Each locks it only for its own call; once the project is gone, the result is dropped.
    workflow->setOutcomeCallback([project](const RequestWorkflowOutcome& outcome) {
        if (std::shared_ptr<KProject> target = project.lock()) {
            target->handleRequestWorkflowOutcome(outcome);
        }
    });
    workflow->setErrorCallback([project](const RequestWorkflowError& error) {
        if (std::shared_ptr<KProject> target = project.lock()) {
            target->handleRequestWorkflowError(error);
        }
    });
    workflow->setLockRefusedCallback([project]() {
        if (std::shared_ptr<KProject> target = project.lock()) {
            target->handleRequestLockRefused();
        }
    });
    return workflow;
}
