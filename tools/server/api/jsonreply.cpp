#include "api/jsonreply.h"

#include "http/httpresponse.h"

#include <QJsonDocument>

namespace kserver {

void sendJson(HttpResponse& res, int status, const QJsonObject& body)
{
    sendJsonText(res, status, QJsonDocument(body).toJson(QJsonDocument::Compact));
}

void sendJsonText(HttpResponse& res, int status, const QByteArray& text)
{
    res.status = status;
    res.set_content(text.constData(), static_cast<size_t>(text.size()), "application/json");
}

void sendError(HttpResponse& res, int status, const QString& message)
{
    sendJson(res, status,
             QJsonObject{{QStringLiteral("code"), status}, {QStringLiteral("msg"), message}});
}

}  // namespace kserver
