#include "kworkflowmanager.h"

#include "workflow/kpellixworkflow.h"

KWorkflowManager::KWorkflowManager() = default;

KWorkflowManager::~KWorkflowManager() = default;

void KWorkflowManager::addWorkflow(const QSharedPointer<KPellixWorkflow>& workflow)
{
    if (!workflow) {
        return;
    }
    connect(workflow.data(), &KPellixWorkflow::finished, this,
            &KWorkflowManager::onWorkflowFinished);
    const bool wasEmpty = m_queue.isEmpty();
    m_queue.append(workflow);
    if (wasEmpty) {
        // The caller's reference keeps the workflow alive while start() runs, also when
        // it finishes inside start() and leaves the queue.
        workflow->start();
    }
}

void KWorkflowManager::onWorkflowFinished()
{
    if (m_queue.isEmpty()) {
        return;
    }
    m_queue.removeFirst();
    while (!m_queue.isEmpty()) {
        QSharedPointer<KPellixWorkflow> head = m_queue.first();
        if (head) {
            head->start();
            return;
        }
        m_queue.removeFirst();
    }
}

void KWorkflowManager::clear()
{
    // Swap first: destroying a workflow must find the queue already empty.
    QList<QSharedPointer<KPellixWorkflow>> old;
    old.swap(m_queue);
    old.clear();
}

int KWorkflowManager::count() const
{
    return m_queue.size();
}
