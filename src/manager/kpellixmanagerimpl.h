// The one manager of the process behind the exported KPellixManager interface: creates a
// project per id the master switch lists, starts them, forwards the host's message,
// subscription and filter calls, and stops everything when the application is about to
// quit. Lives on the host's main thread.
#pragma once

#include "manager/kpellixproject.h"

#include <kpellix/kpellixmanager.h>

#include <QObject>
#include <QSharedPointer>
#include <map>
#include <memory>

class KMessageHandler;
class KProject;

class KPellixManagerImpl : public QObject, public KPellixManager
{
    Q_OBJECT
public:
    KPellixManagerImpl();
    ~KPellixManagerImpl() override;

    void start() override;
    void reserved() override;
    void subscribe(qint64 projectId, qint64 mid, QObject* receiver, const QString& slot) override;
    void unsubscribe(qint64 projectId, qint64 mid, QObject* receiver, const QString& slot) override;
    void handleMessages(const QList<KPellixRawMessage>& messages) override;
    void handleMessage(const KPellixRawMessage& message) override;

    bool isStarted() const { return m_started; }
    // The project kept under the low 32 bits of the id, or null.
    std::shared_ptr<KProject> project(qint64 projectId) const;
    int projectCount() const { return static_cast<int>(m_projects.size()); }

private slots:
    void onProbeWithCondicatonalIdsUpdateNeeded(qlonglong projectId);
    void onIdsUpdateNeeded(qlonglong projectId);
    void onFilterChanged(KPellixProject projectId);
    void stop();

private:
    bool m_started = false;
    std::map<qint32, std::shared_ptr<KProject>> m_projects;
    QSharedPointer<KMessageHandler> m_messageHandler;
};

// The process-wide singleton behind createPellixManager()/deletePellixManager().
KPellixManager* pellixManagerInstance();
KPellixManager* createPellixManagerInstance();
void deletePellixManagerInstance();
