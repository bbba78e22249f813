#include "manager/kpellixmanagerimpl.h"

#include "base/klog.h"
#include "base/kthreadpoolaccess.h"
#include "message/kmessagehandler.h"
#include "project/kproject.h"
#include "settings/ksettings.h"
#include "telemetry/ktaskevents.h"
#include "workflow/kpellixworkflow.h"

#include <applib/applib.h>
#include <applib/kifiltermanager.h>
#include <applib/kthreadpool.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QStringList>

#include <sys/resource.h>
#include <algorithm>
#include <limits>

namespace {

KPellixManager* g_manager = nullptr;

// Every served project holds descriptors of its own while it works: its settings-file
// watch, its request lock file, and during a request the network manager of its workflow
// (a thread, libcurl's wake-up pair and connections). A master switch naming thousands
// of projects would run the process out of descriptors ("Too many open files") and break
// every project, so the number served follows the process's descriptor limit: a
// reserve for the host, then this many descriptors per project.
constexpr rlim_t kDescriptorReserve = 256;
constexpr rlim_t kDescriptorsPerProject = 8;
constexpr int kMinServedProjects = 16;

int servedProjectLimit()
{
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return std::numeric_limits<int>::max();
    }
    const rlim_t usable =
        limit.rlim_cur > kDescriptorReserve ? limit.rlim_cur - kDescriptorReserve : 0;
    const rlim_t projects = usable / kDescriptorsPerProject;
    return projects > rlim_t(std::numeric_limits<int>::max())
               ? std::numeric_limits<int>::max()
               : std::max(kMinServedProjects, int(projects));
}

}  // namespace

KPellixManagerImpl::KPellixManagerImpl()
{
    registerPellixProjectMetaType();
}

KPellixManagerImpl::~KPellixManagerImpl()
{
    m_messageHandler.reset();
    m_projects.clear();
}

void KPellixManagerImpl::start()
{
    if (m_started) {
        return;
    }
    m_started = true;

    postToPool([]() { checkDailyUsage(); });

    QList<qint64> ids = pellixProjectIds();
    const int limit = servedProjectLimit();
    if (ids.size() > limit) {
        // The first ones listed are served; the others are named so that the owner of
        // the master switch (or of the descriptor limit) can act.
        QStringList rest;
        for (int i = limit; i < ids.size(); ++i) {
            rest.append(QString::number(ids.at(i)));
        }
        KLOG_WARN("KPellixManagerImpl::start",
                  QStringLiteral("the master switch lists %1 projects; with this process's "
                                 "descriptor limit %2 are served, these are not: %3")
                      .arg(ids.size())
                      .arg(limit)
                      .arg(rest.join(QLatin1Char(','))));
        ids = ids.mid(0, limit);
    }
    QSharedPointer<applib::KIFilterManager> filterManager = applib::filterManager();
    for (qint64 id : ids) {
        const qint32 key = static_cast<qint32>(id);
        if (m_projects.find(key) == m_projects.end()) {
            m_projects.emplace(key, std::make_shared<KProject>(id));
        }
        if (filterManager) {
            // The host calls back from whatever thread changed the filters; the manager is
            // reached through a queued call and a guard, so a callback after the manager
            // is gone does nothing.
            QPointer<KPellixManagerImpl> self(this);
            filterManager->addFilterChangedCallback(id, [self](qint64 projectId) {
                if (!self) {
                    return;
                }
                QMetaObject::invokeMethod(
                    self.data(),
                    [self, projectId]() {
                        if (self) {
                            self->onFilterChanged(projectId);
                        }
                    },
                    Qt::AutoConnection);
            });
        }
    }
    for (auto& entry : m_projects) {
        entry.second->start();
    }

    m_messageHandler = QSharedPointer<KMessageHandler>::create();
    // Queued like the request signal that follows it, so the project knows the announced
    // version before the request starts.
    connect(m_messageHandler.data(), &KMessageHandler::newerVersionAnnounced, this,
            [this](int projectId, qlonglong version) {
                if (std::shared_ptr<KProject> target = project(projectId)) {
                    target->followAnnouncedVersion(version);
                }
            });
    connect(m_messageHandler.data(), &KMessageHandler::probeWithCondicatonalIdsUpdateNeeded, this,
            [this](int projectId) { onProbeWithCondicatonalIdsUpdateNeeded(projectId); });
    connect(m_messageHandler.data(), &KMessageHandler::idsUpdateNeeded, this,
            [this](int projectId) { onIdsUpdateNeeded(projectId); });
    if (QCoreApplication* app = QCoreApplication::instance()) {
        connect(app, &QCoreApplication::aboutToQuit, this, &KPellixManagerImpl::stop);
    }
}

void KPellixManagerImpl::reserved() {}

std::shared_ptr<KProject> KPellixManagerImpl::project(qint64 projectId) const
{
    const auto it = m_projects.find(static_cast<qint32>(projectId));
    return it == m_projects.end() ? nullptr : it->second;
}

void KPellixManagerImpl::subscribe(qint64 projectId, qint64 mid, QObject* receiver,
                                   const QString& slot)
{
    if (std::shared_ptr<KProject> target = project(projectId)) {
        target->subscribe(mid, QPointer<QObject>(receiver), slot);
    }
}

void KPellixManagerImpl::unsubscribe(qint64 projectId, qint64 mid, QObject* receiver,
                                     const QString& slot)
{
    if (std::shared_ptr<KProject> target = project(projectId)) {
        target->unsubscribe(mid, QPointer<QObject>(receiver), slot);
    }
}

void KPellixManagerImpl::handleMessages(const QList<KPellixRawMessage>& messages)
{
    if (m_messageHandler) {
        m_messageHandler->parseMessages(messages);
    }
}

void KPellixManagerImpl::handleMessage(const KPellixRawMessage& message)
{
    if (m_messageHandler) {
        m_messageHandler->parseMessage(message);
    }
}

void KPellixManagerImpl::onProbeWithCondicatonalIdsUpdateNeeded(qlonglong projectId)
{
    if (std::shared_ptr<KProject> target = project(projectId)) {
        target->onProbeWithCondicatonalIdsUpdateNeeded();
    }
}

void KPellixManagerImpl::onIdsUpdateNeeded(qlonglong projectId)
{
    if (std::shared_ptr<KProject> target = project(projectId)) {
        target->onIdsUpdateNeeded();
    }
}

void KPellixManagerImpl::onFilterChanged(KPellixProject projectId)
{
    if (std::shared_ptr<KProject> target = project(projectId)) {
        target->onFilterChanged();
    }
}

void KPellixManagerImpl::stop()
{
    for (auto& entry : m_projects) {
        entry.second->stop();
    }
    threadPool()->waitForDone();
    // The releases the pool's jobs queued would otherwise stay pending until the
    // application object is destroyed.
    KPellixWorkflow::releasePendingTasks();
}

KPellixManager* pellixManagerInstance()
{
    return g_manager;
}

KPellixManager* createPellixManagerInstance()
{
    if (!g_manager) {
        g_manager = new KPellixManagerImpl;
    }
    return g_manager;
}

void deletePellixManagerInstance()
{
    if (g_manager) {
        delete g_manager;
        g_manager = nullptr;
    }
}
