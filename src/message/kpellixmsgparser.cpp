#include "message/kpellixmsgparser.h"

#include "base/klog.h"
#include "base/knumberconv.h"
#include "settings/ksettings.h"

#include <kpellix/kpellixrawmessage.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <map>

namespace {

void fail(KPellixMessage& result, int code, const QString& message)
{
    result.errorCode = code;
    result.errorMsg = message;
}

// Every numeric member is a JSON number truncated to 64 bits; another type reads as 0.
qint64 readNumber(const QJsonObject& object, const QString& key)
{
    return kpellix::jsonToInt64(object.value(key));
}

// The switch state is taken once per process, at the first forced update option parsed.
bool switchOnForMessages()
{
    // This value is separate from the one cached for store names; each is taken at its own first
    // use.
    static const bool on = pellixSwitchOn();
    return on;
}

bool isServedProject(qint64 projectId)
{
    if (!switchOnForMessages()) {
        return false;
    }
    // The list is read anew for each message, unlike the switch state.
    return pellixProjectIds().contains(projectId);
}

}  // namespace

KPellixMessage KPellixMsgParser::parseRawMessage(const KPellixRawMessage& raw,
                                                 QSet<qint64>& acceptedIds)
{
    KPellixMessage result;
    if (raw.data.isEmpty()) {
        fail(result, KPellixMessage::ContentError, QStringLiteral("data is empty"));
        return result;
    }
    const auto action = raw.attributes.find("action");
    if (action == raw.attributes.end()) {
        fail(result, KPellixMessage::MissingMember, QStringLiteral("action not found"));
        return result;
    }
    const QString actionText =
        QString::fromLatin1(action->second.data(), static_cast<int>(action->second.size()));
    if (actionText != QLatin1String("pellix_cmd")) {
        fail(result, KPellixMessage::InvalidValue,
             QStringLiteral("action value invalid.value:") + actionText);
        return result;
    }
    const QJsonObject body = QJsonDocument::fromJson(raw.data).object();
    if (body.isEmpty()) {
        fail(result, KPellixMessage::ContentError, QStringLiteral("data json conversion failure"));
        return result;
    }
    parseMessageContent(body, result, acceptedIds);
    return result;
}

QList<KPellixMessage> KPellixMsgParser::parseRawMessage(const QList<KPellixRawMessage>& raws,
                                                        QSet<qint64>& acceptedIds)
{
    // Keyed by the low 32 bits of the project id, the key the manager keeps its projects
    // under, so the message kept for a key is the one that reaches that key's project.
    std::map<qint32, KPellixMessage> byProject;
    for (const KPellixRawMessage& raw : raws) {
        // The whole batch shares one id set, so a repeat of an accepted message within the list is
        // rejected as a duplicate.
        KPellixMessage message = parseRawMessage(raw, acceptedIds);
        if (message.errorCode != KPellixMessage::NoError) {
            KLOG_WARN("KPellixMsgParser::parseRawMessage",
                      QStringLiteral("message parsed failed.error msg:%1").arg(message.errorMsg));
            continue;
        }
        // List order decides, not the version: for versions 9 and then 8 of one project, 8 is
        // kept. The replaced message's id stays accepted.
        byProject[static_cast<qint32>(message.projectId)] = message;
    }
    QList<KPellixMessage> messages;
    messages.reserve(static_cast<int>(byProject.size()));
    for (const auto& entry : byProject) {
        messages.append(entry.second);
    }
    return messages;
}

void KPellixMsgParser::parseMessageContent(const QJsonObject& body, KPellixMessage& result,
                                           QSet<qint64>& acceptedIds)
{
    if (!body.contains(QLatin1String("op"))) {
        fail(result, KPellixMessage::MissingMember, QStringLiteral("op not find"));
        return;
    }
    // A value of another type reads as 0, so "op": "2" given as a string is rejected as an invalid
    // option.
    const qint64 op = readNumber(body, QStringLiteral("op"));
    if (op != kForcedUpdateOption) {
        fail(result, KPellixMessage::InvalidValue,
             QStringLiteral("option invalid.option number:") + QString::number(op));
        return;
    }
    result.op = kForcedUpdateOption;
    if (!body.contains(QLatin1String("id"))) {
        fail(result, KPellixMessage::MissingMember, QStringLiteral("id not find"));
        return;
    }
    const qint64 id = readNumber(body, QStringLiteral("id"));
    KLOG_INFO("KPellixMsgParser::parseMessageContent",
              QStringLiteral("prase message. msg id: %1").arg(id));
    if (acceptedIds.contains(id)) {
        fail(result, KPellixMessage::DuplicatedId, QStringLiteral("id:%1 duplicated").arg(id));
        return;
    }
    parseForcedUpdateOption(body, result);
    // The id is recorded only on success, so a message rejected now, for instance because its
    // project is not served, can still be accepted when delivered again.
    if (result.errorCode == KPellixMessage::NoError) {
        acceptedIds.insert(id);
    }
}

void KPellixMsgParser::parseForcedUpdateOption(const QJsonObject& body, KPellixMessage& result)
{
    if (!body.contains(QLatin1String("data"))) {
        fail(result, KPellixMessage::MissingMember,
             QStringLiteral("forced update option. data not find"));
        return;
    }
    const QJsonObject data = body.value(QLatin1String("data")).toObject();
    if (data.isEmpty()) {
        fail(result, KPellixMessage::ContentError,
             QStringLiteral("forced update option.  data json conversion failure"));
        return;
    }
    if (!data.contains(QLatin1String("pid"))) {
        fail(result, KPellixMessage::MissingMember,
             QStringLiteral("forced update option. pid not find"));
        return;
    }
    const qint64 pid = readNumber(data, QStringLiteral("pid"));
    if (!isServedProject(pid)) {
        fail(result, KPellixMessage::InvalidValue,
             QStringLiteral("forced update option. project id invalid.id:") + QString::number(pid));
        return;
    }
    result.projectId = pid;
    if (!data.contains(QLatin1String("ver"))) {
        fail(result, KPellixMessage::MissingMember,
             QStringLiteral("forced update option. ver not find"));
        return;
    }
    const qint64 ver = readNumber(data, QStringLiteral("ver"));
    if (ver <= 0) {
        fail(result, KPellixMessage::InvalidValue,
             QStringLiteral("forced update option. version invalid.version:") +
                 QString::number(ver));
        return;
    }
    result.version = ver;
}
