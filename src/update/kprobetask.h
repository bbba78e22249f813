// First task of most request workflows: asks the content-delivery endpoint whether the
// project has a newer configuration than the stored one and leaves the answer in the
// request context. A plain ids task follows.
#pragma once

#include "protocol/kresponses.h"
#include "workflow/kpellixrequesttask.h"

class KPellixUpdateExplorer;

class KProbeTask : public KPellixRequestTask
{
    Q_OBJECT
public:
    KProbeTask(const QSharedPointer<KRequestContext>& context,
               const QSharedPointer<INetworkManager>& networkManager);
    ~KProbeTask() override;

    void run() override;
    QSharedPointer<KPellixTask> nextTask() override;
    void report() override;

public slots:
    void onResponseReceived(bool ok, const KPellixProbeResponse& response);

protected:
    // The ids task that follows a successful probe.
    virtual QSharedPointer<KPellixTask> createIdsTask();

private:
    void dropStaleOffer();

    QSharedPointer<KPellixUpdateExplorer> m_explorer;
};
