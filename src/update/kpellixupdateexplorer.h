// Sends the probe of a project through the network module and delivers the parsed
// reply as one probeResponseReceived() per explore(). Held by a QSharedPointer (the
// reply path keeps it alive through its weak self reference).
#pragma once

#include <QEnableSharedFromThis>
#include <QObject>
#include <QWeakPointer>

#include <atomic>

#include "protocol/inetworkmanager.h"
#include "protocol/krequests.h"
#include "protocol/kresponses.h"
#include "update/kupdaterlink.h"

class KPellixUpdateExplorer : public QObject, public QEnableSharedFromThis<KPellixUpdateExplorer>
{
    Q_OBJECT
public:
    KPellixUpdateExplorer();
    ~KPellixUpdateExplorer() override;

    // Pool thread of the task. The outcome arrives as exactly one signal: at once when
    // the request cannot be sent, otherwise after the reply.
    void explore(const KPellixProbeRequest& request,
                 const QWeakPointer<INetworkManager>& networkManager);
    // Turns a copied reply into the record and emits the signal; pool thread.
    void handleReply(const KPellixNetworkReply& reply);

Q_SIGNALS:
    void probeResponseReceived(bool success, KPellixProbeResponse response);

private Q_SLOTS:
    // Module thread: matches the id and copies the reply, nothing more.
    void onNetworkReplyReceived(INetworkReply* reply);

private:
    void fail(const KPellixProbeResponse& response);

    KUpdaterLink<KPellixUpdateExplorer> m_link;
    std::atomic<qint64> m_projectId{0};
};
