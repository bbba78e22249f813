#include "message/kmessagehandler.h"

#include "base/klog.h"
#include "base/kthreadpoolaccess.h"
#include "localdata/klocaldatareader.h"
#include "message/kpellixmessage.h"
#include "message/kpellixmsgparser.h"

#include <kpellix/kpellixrawmessage.h>

#include <QMutexLocker>

KMessageHandler::KMessageHandler() = default;

KMessageHandler::~KMessageHandler() = default;

void KMessageHandler::parseMessage(const KPellixRawMessage& raw)
{
    // The job's shared pointer keeps the handler alive until the job ends; it is null when no
    // QSharedPointer owns the handler.
    QSharedPointer<KMessageHandler> self = sharedFromThis();
    if (!self) {
        return;
    }
    postToPool([raw, self]() {
        KPellixMessage result;
        {
            QMutexLocker locker(&self->m_idsMutex);
            result = KPellixMsgParser::parseRawMessage(raw, self->m_processedIds);
        }
        if (result.errorCode != KPellixMessage::NoError) {
            KLOG_WARN("KMessageHandler::parseMessage::job",
                      QStringLiteral("message parsed failed.error msg:%1").arg(result.errorMsg));
            return;
        }
        self->dispatch(result);
    });
}

void KMessageHandler::parseMessages(const QList<KPellixRawMessage>& raws)
{
    QSharedPointer<KMessageHandler> self = sharedFromThis();
    if (!self || raws.isEmpty()) {
        return;
    }
    postToPool([raws, self]() {
        QList<KPellixMessage> messages;
        {
            QMutexLocker locker(&self->m_idsMutex);
            messages = KPellixMsgParser::parseRawMessage(raws, self->m_processedIds);
        }
        // The parser has already logged and dropped failed messages, so no error check is needed
        // here.
        for (const KPellixMessage& message : messages) {
            self->dispatch(message);
        }
    });
}

void KMessageHandler::dispatch(const KPellixMessage& message)
{
    if (message.op == 0) {
        return;
    }
    const qint64 stored = KLocalDataReader(message.projectId).configVersion();
    if (message.op != KPellixMsgParser::kForcedUpdateOption) {
        return;
    }
    const int projectKey = static_cast<int>(static_cast<qint32>(message.projectId));
    if (message.version == stored) {
        emit idsUpdateNeeded(projectKey);
    } else if (message.version > stored) {
        emit newerVersionAnnounced(projectKey, message.version);
        emit probeWithCondicatonalIdsUpdateNeeded(projectKey);
    }
}
