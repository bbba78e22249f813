// Sends the ids request of a project (encrypted filter document) through the network
// module and delivers the parsed reply as one idsResponseRecevied() per request().
// Held by a QSharedPointer (the reply path keeps it alive through its weak self
// reference).
#pragma once

#include <QEnableSharedFromThis>
#include <QObject>
#include <QWeakPointer>

#include "protocol/inetworkmanager.h"
#include "protocol/krequests.h"
#include "protocol/kresponses.h"
#include "signing/kdownloadsignature.h"
#include "update/kupdaterlink.h"

class KPellixIdsUpdater : public QObject, public QEnableSharedFromThis<KPellixIdsUpdater>
{
    Q_OBJECT
public:
    KPellixIdsUpdater();
    ~KPellixIdsUpdater() override;

    // Pool thread of the task. The outcome arrives as exactly one signal: at once when
    // the request cannot be sent, otherwise after the reply.
    void request(const KPellixIdsRequest& request,
                 const QWeakPointer<INetworkManager>& networkManager);
    // Turns a copied reply into the record and emits the signal; pool thread.
    void handleReply(const KPellixNetworkReply& reply);

Q_SIGNALS:
    void idsResponseRecevied(bool success, KPellixIdsResponse response);

private Q_SLOTS:
    // Module thread: matches the id and copies the reply, nothing more.
    void onNetworkReplyReceived(INetworkReply* reply);

private:
    KUpdaterLink<KPellixIdsUpdater> m_link;
    kpellix_signing::IdsCheck m_idsCheck;  // set by request(), when the host has a key ring
};
