#include "localdata/klocaldataupdatetask.h"

#include "base/kenumtext.h"
#include "base/klog.h"
#include "localdata/kidsjson.h"
#include "localdata/klocaldatareader.h"
#include "localdata/klocaldatawriter.h"
#include "settings/ksettings.h"
#include "telemetry/ktaskevents.h"
#include "workflow/krequestcontext.h"

#include <applib/applib.h>
#include <applib/kifiltermanager.h>

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

QString updateModeText(int mode)
{
    return kpellix::enumKeyText<KLocalDataUpdateTask::UpdateMode>(mode);
}

QString localUpdateResultText(int result)
{
    return kpellix::enumKeyText<KLocalDataUpdateTask::Result>(result);
}

KLocalDataUpdateTask::KLocalDataUpdateTask(const QSharedPointer<KRequestContext>& context,
                                           UpdateMode mode)
    : m_mode(mode), m_context(context)
{
    setType(LocalDataUpdate);
    if (m_context) {
        // Without a context there is no project to write for; m_writer stays null and
        // checkPrerequisites() ends the task.
        m_writer = QSharedPointer<KLocalDataWriter>::create(m_context->projectId);
        connect(m_writer.data(), &KLocalDataWriter::asyncWriteFinished, this,
                &KLocalDataUpdateTask::onDataWriteFinished);
    }
}

KLocalDataUpdateTask::~KLocalDataUpdateTask() = default;

bool KLocalDataUpdateTask::checkPrerequisites()
{
    if (!m_context || !m_writer) {
        finish(Fatal);
        return false;
    }
    return true;
}

void KLocalDataUpdateTask::finishRefused(const char* tag)
{
    KLOG_WARN_P(tag, m_context->projectId, QStringLiteral("local data write refused"));
    // The outcome is stored before finish(), so whatever finish() sets off already finds it in
    // place.
    m_result = Failure;
    m_errorCode = 0;
    finish(Fatal);
}

void KLocalDataUpdateTask::onDataWriteFinished(bool ok, int error)
{
    m_errorCode = error;
    m_result = ok ? Success : Failure;
    // Qualified because the nested Result enum has its own Success, which hides the task state of
    // the same name; the line above uses the nested one.
    finish(ok ? KPellixTask::Success : Fatal);
}

QString KLocalDataUpdateTask::filterKey() const
{
    QSharedPointer<applib::KIFilterManager> filters = applib::filterManager();
    return filters ? filters->filterMd5(m_context->idsRequest.filters) : QString();
}

qint64 KLocalDataUpdateTask::versionRecordVersion() const
{
    const qint64 remote = static_cast<qint64>(m_context->probeResponse.version);
    // A probe version of 0 counts as unknown, and the version already in the data store is kept:
    // probe 0 with 41 stored records 41, probe 42 records 42.
    return remote != 0 ? remote : KLocalDataReader(m_context->projectId).configVersion();
}

QVariantMap KLocalDataUpdateTask::idsMap() const
{
    const QString key = filterKey();
    const QVariantMap& filterMap = m_context->idsRequest.filters;
    QVariantMap map;
    map.insert(QStringLiteral("ids/") + key, idsJsonArray(m_context->idsResponse.ids));
    // Seven calendar days in local time: across a daylight-saving change the expiry lies
    // 167 or 169 hours ahead.
    map.insert(QStringLiteral("expiration/") + key,
               QString::number(QDateTime::currentDateTime().addDays(7).toMSecsSinceEpoch()));
    map.insert(
        key + QStringLiteral("/filter"),
        QJsonDocument(QJsonObject::fromVariantMap(filterMap)).toJson(QJsonDocument::Compact));
    map.insert(QStringLiteral("config/ver"), QString::number(versionRecordVersion()));
    map.insert(QStringLiteral("app/ver"), sdkVersion());
    return map;
}

void KLocalDataUpdateTask::report()
{
    if (!m_context) {
        return;
    }
    LocalUpdateEventRecord record;
    record.workflowId = m_context->workflowId;
    record.projectId = m_context->projectId;
    record.remoteConfigVersion = static_cast<qint64>(m_context->probeResponse.version);
    record.remoteIdsVersion = m_context->idsResponse.version;
    record.updateMethod = updateModeText(m_mode);
    record.result = localUpdateResultText(m_result);
    record.errorCode = m_errorCode;
    record.timeSpent = time();
    postLocalUpdateEvent(record);
}
