/*
 * Links receivers to one module's change signal and decides, by comparing freshly fetched data
 * with the last seen copy, whether that signal is due. A new subscriber triggers such a comparison
 * at once; further ones come through refreshData, whose true result the caller follows with
 * notify. Both paths share m_data, which is compared and replaced only under m_dataMutex.
 */
#include "subscription/korlixsubscription.h"

#include "base/klog.h"
#include "settings/ksettings.h"

#include <applib/applib.h>
#include <applib/korlix.h>
#include <runlib/runlib.h>

#include <QMutexLocker>

KOrlixSubscription::KOrlixSubscription(qint64 projectId, qint32 mid)
    : m_projectId(projectId), m_mid(mid)
{
}

KOrlixSubscription::~KOrlixSubscription() = default;

void KOrlixSubscription::subscribe(const QPointer<QObject>& receiver, const QString& slot)
{
    QObject* target = receiver.data();
    if (!target) {
        return;
    }
    // Automatic connection: the signal is emitted on pool threads and reaches receivers
    // living elsewhere through queued delivery.
    const QMetaObject::Connection connection =
        QObject::connect(this, "2subscriptionUpdated(qint64,qint64)", target,
                         slot.toLatin1().constData(), Qt::AutoConnection);
    // The text-based connect is checked at run time: a slot the receiver lacks yields an invalid
    // connection, which converts to false.
    const bool connected = static_cast<bool>(connection);
    if (analysisModeOn()) {
        KLOG_INFO_P("KOrlixSubscription::subscribe", m_projectId,
                    QStringLiteral("mid: %1; slot: %2; subscribed: %3")
                        .arg(m_mid)
                        .arg(slot)
                        .arg(connected ? 1 : 0));
    }
    // Stop before the data is refreshed; otherwise m_data would record a change that this receiver
    // was never told about.
    if (!connected) {
        return;
    }
    if (!applib::KOrlix::getInstance()) {
        return;
    }
    {
        QMutexLocker locker(&m_dataMutex);
        if (refreshDataLocked()) {
            notify(m_projectId, m_mid);
        }
    }
    runlib::setCrashState("kpellix_crash_Name", std::string());
}

void KOrlixSubscription::unsubscribe(const QPointer<QObject>& receiver, const QString& slot)
{
    QObject* target = receiver.data();
    if (!target) {
        return;
    }
    // The null signal and method act as wildcards, so every connection from this object to the
    // receiver goes; the slot text serves only the log.
    const bool disconnected = QObject::disconnect(this, nullptr, target, nullptr);
    if (analysisModeOn()) {
        KLOG_INFO_P("KOrlixSubscription::unsubscribe", m_projectId,
                    QStringLiteral("mid: %1; slot: %2; unsubscribed: %3")
                        .arg(m_mid)
                        .arg(slot)
                        .arg(disconnected ? 1 : 0));
    }
}

void KOrlixSubscription::notify(qint64 projectId, qint64 mid)
{
    emit subscriptionUpdated(projectId, mid);
    if (analysisModeOn()) {
        KLOG_INFO_P("KOrlixSubscription::notify", m_projectId,
                    QStringLiteral("notified mid: %1;").arg(m_mid));
    }
}

bool KOrlixSubscription::refreshData()
{
    QMutexLocker locker(&m_dataMutex);
    return refreshDataLocked();
}

// The caller must hold m_dataMutex: comparing and replacing have to be one step, or two threads
// could both report the same change.
bool KOrlixSubscription::refreshDataLocked()
{
    applib::KOrlix* orlix = applib::KOrlix::getInstance();
    if (!orlix) {
        return false;
    }
    QSharedPointer<applib::KOrlixData> fresh = orlix->getData(m_projectId, m_mid);
    if (applib::isEqualPellixDataImpl(m_data, fresh)) {
        return false;
    }
    m_data = fresh;
    return true;
}
