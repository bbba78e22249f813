// KPellixRequestTask: base of the tasks that talk to the network or otherwise need the
// request context. Holds strong references to both for the task's lifetime.
#pragma once

#include "workflow/kpellixtask.h"

#include <QSharedPointer>

class INetworkManager;
struct KRequestContext;

class KPellixRequestTask : public KPellixTask
{
    Q_OBJECT
public:
    // Either argument may be null; concrete tasks finish Fatal when they miss one.
    KPellixRequestTask(const QSharedPointer<KRequestContext>& context,
                       const QSharedPointer<INetworkManager>& networkManager);
    ~KPellixRequestTask() override;

    QSharedPointer<KRequestContext> context() const;
    QSharedPointer<INetworkManager> networkManager() const;

protected:
    QSharedPointer<KRequestContext> m_context;
    QSharedPointer<INetworkManager> m_networkManager;
};
