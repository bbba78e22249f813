// KWorkflowManager: the queue that runs a project's workflows strictly one after another.
// The head of the queue is the running workflow; the next one starts when the head emits
// finished(). Main thread.
#pragma once

#include <QList>
#include <QObject>
#include <QSharedPointer>

class KPellixWorkflow;

class KWorkflowManager : public QObject
{
    Q_OBJECT
public:
    KWorkflowManager();
    ~KWorkflowManager() override;

    // Queues the workflow and starts it when no earlier one is queued. A workflow that
    // ends inside start() is already gone from the queue when this returns. Null is ignored.
    void addWorkflow(const QSharedPointer<KPellixWorkflow>& workflow);
    // Connected to every queued workflow's finished(): drops the head and starts the next.
    void onWorkflowFinished();
    // Drops every queued workflow; a running head is destroyed and thereby terminated.
    // No other workflow starts.
    void clear();

    int count() const;

private:
    QList<QSharedPointer<KPellixWorkflow>> m_queue;
};
