// Turns pushed raw messages into KPellixMessage records: checks the kind, the JSON body,
// the command, the message id (against the caller's set of accepted ids), the project
// and the version. Stateless; the accepted-id set belongs to the caller, who must
// serialise calls that share one set.
#pragma once

#include "message/kpellixmessage.h"

#include <QList>
#include <QSet>

struct KPellixRawMessage;
class QJsonObject;

class KPellixMsgParser
{
public:
    // The op of a forced update option, the only command this library acts on.
    static constexpr int kForcedUpdateOption = 2;

    static KPellixMessage parseRawMessage(const KPellixRawMessage& raw, QSet<qint64>& acceptedIds);
    // Parses every message, logs and drops the failed ones and keeps the last message of
    // each project; the result is ordered by project key.
    static QList<KPellixMessage> parseRawMessage(const QList<KPellixRawMessage>& raws,
                                                 QSet<qint64>& acceptedIds);
    static void parseMessageContent(const QJsonObject& body, KPellixMessage& result,
                                    QSet<qint64>& acceptedIds);
    static void parseForcedUpdateOption(const QJsonObject& body, KPellixMessage& result);
};
