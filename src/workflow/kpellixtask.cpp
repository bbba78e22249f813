/*
 * Carries a task through one run: start() stamps the clock and calls the concrete run(), and
 * finish() settles the outcome, announces it and triggers the telemetry. Both work on one time
 * field and one finished flag, so start() must come first. The rest supplies subclass defaults and
 * log texts.
 */
#include "kpellixtask.h"

#include "base/kenumtext.h"
#include "workflow/ktsanannotations.h"

#include <QDateTime>
#include <mutex>

void registerTaskExecStatusMetaType()
{
    static std::once_flag once;
    std::call_once(once, [] {
        qRegisterMetaType<KPellixTask::TaskExecStatus>("KPellixTask::TaskExecStatus");
    });
}

KPellixTask::KPellixTask()
{
    registerTaskExecStatusMetaType();
}

KPellixTask::~KPellixTask() = default;

void KPellixTask::start()
{
    m_time = QDateTime::currentMSecsSinceEpoch();
    // Cleared before run(), because run() may call finish() before it returns.
    m_finished = false;
    run();
}

void KPellixTask::finish(KPellixTask::TaskExecStatus status)
{
    // The atomic exchange admits one caller even when two threads finish at once.
    if (m_finished.exchange(true)) {
        return;
    }
    m_status = status;
    // Turns the start stamp into a duration: started at 1000, finished at 1250, it stores 250.
    // Repeating it would corrupt the value.
    m_time = QDateTime::currentMSecsSinceEpoch() - m_time.load();
    // The runner takes over on the main thread (see KPellixWorkflow::onTaskFinished).
    kpxTsanRelease(this);
    emit finished(status);
    report();
}

void KPellixTask::failOutOfMemory()
{
    finish(Fatal);
}

QString KPellixTask::stepText(int type)
{
    switch (type) {
        case UpdateExplore:
            return QStringLiteral("probing for a new version");
        case IdsUpdate:
            return QStringLiteral("requesting the ids");
        case FullConfigUpdate:
        case SupFullConfigUpdate:
        case DiffConfigUpdate:
            return QStringLiteral("downloading the configuration");
        case FullConfigResolve:
        case DiffConfigResolve:
            return QStringLiteral("resolving the configuration");
        case LocalDataUpdate:
            return QStringLiteral("storing the configuration");
        // Also covers None and numbers outside the enumeration.
        default:
            return QStringLiteral("running a request task");
    }
}

KPellixTask::Type KPellixTask::type() const
{
    return m_type;
}

QSharedPointer<KPellixTask> KPellixTask::nextTask()
{
    return {};
}

KPellixTask::TaskExecStatus KPellixTask::status() const
{
    return m_status;
}

qint64 KPellixTask::time() const
{
    return m_time;
}

void KPellixTask::setType(Type type)
{
    m_type = type;
}

QString taskTypeText(int type)
{
    return kpellix::enumKeyText<KPellixTask::Type>(type);
}

QString taskExecStatusText(int status)
{
    return kpellix::enumKeyText<KPellixTask::TaskExecStatus>(status);
}
