// Asks the API endpoint which configuration items apply to this client (its filter
// attributes travel encrypted in the body) and chooses what follows: storing the ids,
// updating the local ids, or downloading the configuration.
#pragma once

#include "protocol/kresponses.h"
#include "workflow/kpellixrequesttask.h"

class KPellixIdsUpdater;

class KIdsUpdateTask : public KPellixRequestTask
{
    Q_OBJECT
public:
    // Writes the reason into the context's ids request.
    KIdsUpdateTask(const QSharedPointer<KRequestContext>& context,
                   const QSharedPointer<INetworkManager>& networkManager, int reason);
    ~KIdsUpdateTask() override;

    void run() override;
    QSharedPointer<KPellixTask> nextTask() override;
    void report() override;

    bool requested() const { return m_requested; }

public slots:
    void onIdsResponseRecevied(bool ok, const KPellixIdsResponse& response);

protected:
    void prepareIdsRequest();

    QSharedPointer<KPellixIdsUpdater> m_updater;
    bool m_requested = true;

private:
    bool isStaleAnswer(const KPellixIdsResponse& response) const;

    // The answer was older than the stored ids: nothing follows.
    bool m_stale = false;
};
