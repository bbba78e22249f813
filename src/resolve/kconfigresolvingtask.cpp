/*
 * Drives one resolve and reports it. run() notes the document's URL, has the subclass resolve the
 * document, stores the outcome in the shared context and ends with finish() on each path; report()
 * builds its event from that context and URL, so it is meaningful only after run().
 */
#include "resolve/kconfigresolvingtask.h"

#include "base/klog.h"
#include "protocol/krequests.h"
#include "resolve/kresolveresults.h"
#include "telemetry/ktaskevents.h"
#include "workflow/krequestcontext.h"

// The kind stays Unknown until something else sets it, and run() would then take the full URL.
KConfigResolvingTask::KConfigResolvingTask(const QSharedPointer<KRequestContext>& context,
                                           const QSharedPointer<INetworkManager>& networkManager)
    : m_context(context), m_networkManager(networkManager), m_updateKind(ConfigUpdateKind::Unknown)
{
}

KConfigResolvingTask::~KConfigResolvingTask() = default;

void KConfigResolvingTask::run()
{
    if (!m_context) {
        finish(Fatal);
        return;
    }
    // Chosen ahead of the checks below so that report() can name the URL even when there is no
    // document. Only Diff uses the diff URL; SupFull takes the full one.
    m_documentUrl = m_updateKind == ConfigUpdateKind::Diff ? m_context->probeResponse.diffUrl
                                                           : m_context->probeResponse.fullUrl;
    if (m_context->configResponse.data.isEmpty()) {
        finish(failureStatus());
        return;
    }
    const ResolveError error = resolveDocument();
    // Stored on success too, since report() reads the outcome from the context.
    m_context->resolveError = error;
    if (!error.passed()) {
        // Logged under the kind's own class, as "KFullConfigResolvingTask::run".
        const QByteArray tag = QByteArray(metaObject()->className()) + "::run";
        // The tag is a named variable because constData() points into it. The three texts go in
        // through a single arg() call, so a "%1" inside the error message is not substituted.
        KLOG_WARN_P(tag.constData(), m_context->projectId,
                    QStringLiteral("%1 config resolve failed.error code: %2, error message: %3")
                        .arg(updateKindText(m_updateKind).toLower(),
                             resolveErrorText(static_cast<int>(error.code)), error.message));
        finish(failureStatus());
        return;
    }
    finish(Success);
}

void KConfigResolvingTask::report()
{
    // Without a context there is nothing to describe, so no event is posted.
    if (!m_context) {
        return;
    }
    ConfigEventRecord record;
    fillTaskEventFields(*m_context, record);
    record.error = resolveErrorText(static_cast<int>(m_context->resolveError.code));
    record.errorDetail = m_context->resolveError.message;
    record.downloadMethod = updateKindText(m_updateKind);
    record.url = m_documentUrl;
    record.cdnIpAddress = m_context->configResponse.remoteAddress;
    record.timeSpent = time();
    postConfigResolvingEvent(record);
}
