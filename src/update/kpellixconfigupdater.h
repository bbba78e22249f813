// Downloads a configuration document (full or difference) through the network module,
// checks its etag and decodes it; delivers one configResponseRecevied() per download().
// Held by a QSharedPointer (the reply path keeps it alive through its weak self
// reference).
#pragma once

#include <QEnableSharedFromThis>
#include <QObject>
#include <QUrl>
#include <QWeakPointer>

#include "protocol/inetworkmanager.h"
#include "protocol/kresponses.h"
#include "signing/kdownloadsignature.h"
#include "update/kupdaterlink.h"

class KPellixConfigUpdater : public QObject, public QEnableSharedFromThis<KPellixConfigUpdater>
{
    Q_OBJECT
public:
    KPellixConfigUpdater();
    ~KPellixConfigUpdater() override;

    // Pool thread of the task. The outcome arrives as exactly one signal: at once when
    // the request cannot be sent, otherwise after the reply.
    void download(const QUrl& url, const QWeakPointer<INetworkManager>& networkManager);
    // Checks, decrypts and decompresses a copied reply and emits the signal; pool thread.
    void handleReply(const KPellixNetworkReply& reply);
    // Runs on the body before anything else looks at it; set before download().
    void setBodyCheck(const kpellix_signing::BodyCheck& check) { m_bodyCheck = check; }

Q_SIGNALS:
    void configResponseRecevied(bool success, KPellixConfigResponse response);

private Q_SLOTS:
    // Module thread: matches the id and copies the reply, nothing more.
    void onNetworkReplyReceived(INetworkReply* reply);

private:
    KUpdaterLink<KPellixConfigUpdater> m_link;
    kpellix_signing::BodyCheck m_bodyCheck;
};
