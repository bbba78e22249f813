// Receives push messages from the manager, parses them on the background pool, compares
// the announced version with the stored one and asks the manager for a message-driven
// request of the project. Remembers the ids of accepted messages so that a message
// delivered twice starts at most one request.
#pragma once

#include <QEnableSharedFromThis>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QSet>

struct KPellixRawMessage;
struct KPellixMessage;

class KMessageHandler : public QObject, public QEnableSharedFromThis<KMessageHandler>
{
    Q_OBJECT
public:
    KMessageHandler();
    ~KMessageHandler() override;

    // Any thread; the work is queued on the pool and these return at once.
    void parseMessage(const KPellixRawMessage& raw);
    void parseMessages(const QList<KPellixRawMessage>& raws);

    // Pool thread: emits one of the two signals when the message calls for a request.
    void dispatch(const KPellixMessage& message);

signals:
    // Project ids travel as their low 32 bits: the key under which the manager keeps
    // its projects, so the signal reaches the project any call for that id would reach.
    void probeWithCondicatonalIdsUpdateNeeded(int projectId);
    void idsUpdateNeeded(int projectId);
    // The version a message announced, emitted just before
    // probeWithCondicatonalIdsUpdateNeeded for the same project: the project follows
    // the request up until that version is stored.
    void newerVersionAnnounced(int projectId, qlonglong version);

private:
    // Parse jobs run concurrently; the check of a message id against the accepted set and
    // its insertion must be one step, so parsing holds this mutex for the whole message.
    QMutex m_idsMutex;
    QSet<qint64> m_processedIds;
};
