// The JSON replies of the service and of the operator interface: a compact JSON object
// as "application/json", and the error object {"code": status, "msg": text} that every
// refused request is answered with. Any thread (it only fills the given response).
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace kserver {

struct HttpResponse;

// Sets the status and `body`, written compactly, as the content.
void sendJson(HttpResponse& res, int status, const QJsonObject& body);
// Sets the status and `text`, already JSON, as the content.
void sendJsonText(HttpResponse& res, int status, const QByteArray& text);
// sendJson with {"code": status, "msg": message}.
void sendError(HttpResponse& res, int status, const QString& message);

}  // namespace kserver
