// Downloads the configuration data the probe announced; the updater checks the etag and
// decodes the body, and the document stays in the request context for the resolving
// task. Subclasses choose the kind and the URL.
#pragma once

#include "protocol/kresponses.h"
#include "workflow/kpellixrequesttask.h"

class KPellixConfigUpdater;

class KConfigDownloadTask : public KPellixRequestTask
{
    Q_OBJECT
public:
    KConfigDownloadTask(const QSharedPointer<KRequestContext>& context,
                        const QSharedPointer<INetworkManager>& networkManager);
    ~KConfigDownloadTask() override;

    void run() override;
    void report() override;

    int kind() const { return m_kind; }
    QString url() const { return m_url; }

public slots:
    void onConfigResponseRecevied(bool ok, const KPellixConfigResponse& response);

protected:
    // Copies the URL of this kind from the context's probe response.
    virtual void selectUrl() = 0;

    int m_kind;
    QString m_url;

private:
    QSharedPointer<KPellixConfigUpdater> m_updater;
};
