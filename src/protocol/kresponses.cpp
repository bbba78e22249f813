/*
 * Copies a reply into a value that does not need the reply afterwards, turns result codes into
 * text and registers the response records, which has to happen before they travel through a queued
 * signal.
 */
#include "protocol/kresponses.h"

#include "protocol/inetworkmanager.h"

KPellixNetworkReply::KPellixNetworkReply(const INetworkReply* reply)
{
    // The defaults are status 200 and no network error, so a null reply looks like a success with
    // an empty body.
    if (!reply) {
        return;
    }
    statusCode = reply->statusCode();
    networkError = reply->error();
    remoteAddress = reply->remoteAddress().toString();
    headers = reply->headers();
    body = reply->body();
}

QString probeResultText(int result)
{
    switch (result) {
        case ProbeResult::Update:
            return QStringLiteral("Update");
        case ProbeResult::NoUpdate:
            return QStringLiteral("NoUpdate");
        default:
            return QStringLiteral("Unknown");
    }
}

QString idsResultText(int result)
{
    return result == IdsResult::Update ? QStringLiteral("Update") : QStringLiteral("Unknown");
}

void registerResponseMetaTypes()
{
    // A local static is initialised once even when several threads arrive together; later calls do
    // nothing.
    static const bool registered = [] {
        qRegisterMetaType<KPellixProbeResponse>("KPellixProbeResponse");
        qRegisterMetaType<KPellixIdsResponse>("KPellixIdsResponse");
        qRegisterMetaType<KPellixConfigResponse>("KPellixConfigResponse");
        return true;
    }();
    Q_UNUSED(registered)
}
