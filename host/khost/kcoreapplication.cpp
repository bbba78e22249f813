#include <applib/kcoreapplication.h>

#include <applib/kxloggerlite.h>
#include <hostapi/khostregistry.h>
#include <khost/hostruntime.h>
#include <khost/push/kpushfollower.h>

#include <QTimer>

#include <new>

namespace applib {

struct KCoreApplication::Runtime
{
    khost::HostRuntime runtime;
};

KCoreApplication::KCoreApplication(int& argc, char** argv, const QString& home)
    : QCoreApplication(argc, argv), m_runtime(new Runtime)
{
    m_runtime->runtime.open(home.isEmpty() ? khost::HostRuntime::defaultHome() : home);
    // A push URL in host.json is followed without code of the host: the follower hands
    // messages to the process's manager and starts once the event loop runs, by which
    // time the host has created its manager.
    const QString pushUrl = m_runtime->runtime.config().pushUrl;
    if (!pushUrl.isEmpty()) {
        auto* follower = new khost::KPushFollower(QUrl(pushUrl, QUrl::StrictMode), nullptr, this);
        follower->setObjectName(QStringLiteral("kpellix-push-follower"));
        connect(follower, &khost::KPushFollower::stateChanged, follower,
                [](khost::KPushFollower::State, const QString& line) {
                    KxLoggerLite::writeInfo(L"khost", line.toStdWString());
                });
        // The stream ends before the manager stops at the same signal.
        connect(this, &QCoreApplication::aboutToQuit, follower, &khost::KPushFollower::stop);
        QTimer::singleShot(0, follower, [follower]() { follower->start(); });
    }
}

KCoreApplication::~KCoreApplication()
{
    // The follower goes before the runtime it reads.
    delete khost::KPushFollower::applicationFollower();
    delete m_runtime;  // closes the runtime
}

bool KCoreApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return QCoreApplication::notify(receiver, event);
    } catch (const std::bad_alloc&) {
        qWarning("khost: out of memory while handling an event of %s; the event is dropped",
                 receiver ? receiver->metaObject()->className() : "an object");
        return false;
    }
}

KCoreApplication* KCoreApplication::instance()
{
    // Gives null when no application exists or it is of another class.
    return qobject_cast<KCoreApplication*>(QCoreApplication::instance());
}

KDcInfoC* KCoreApplication::getDcInfo()
{
    const auto services = hostapi::KHostRegistry::services();
    // Null while the registry has no services, so callers must check.
    return services ? services->dcInfo() : nullptr;
}

KDomainMgr* KCoreApplication::getDomainMgr()
{
    const auto services = hostapi::KHostRegistry::services();
    return services ? services->domainMgr() : nullptr;
}

}  // namespace applib
