#include "ksyncstatus.h"

#include <khost/hostruntime.h>
#include <khost/services/ksyncrecorder.h>
#include <runlib/kcc.h>
#include <runlib/kpluginssettings.h>

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <dlfcn.h>

namespace khost {

namespace {

// libcurl's words for a network error code, as the network module reports them; the code
// alone where libcurl is not there. Loaded here only for its text: the host runtime does
// not depend on it.
QString curlText(int code)
{
    using StrError = const char* (*)(int);
    static const StrError strError = []() -> StrError {
        void* curl = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        return curl ? reinterpret_cast<StrError>(::dlsym(curl, "curl_easy_strerror")) : nullptr;
    }();
    const char* text = strError ? strError(code) : nullptr;
    if (!text || !*text || qstrcmp(text, "Unknown error") == 0)
        return QString();
    return QString::fromUtf8(text);
}

qint64 toMs(const QJsonValue& value)
{
    const double d = value.toDouble(0);
    return d > 0 && d < 9.2e18 ? static_cast<qint64>(d) : 0;
}

// The time another process of the home last stored the project's ids or data, from the
// notify record: the age of data synced before the home kept sync records.
qint64 notifiedUpdateMs(qint64 projectId)
{
    runlib::KPluginsSettings settings;
    settings.beginGroup(QStringLiteral("kpellix/%1/notify").arg(projectId));
    const QJsonObject notify =
        QJsonDocument::fromJson(settings.value(QStringLiteral("notify")).toString().toUtf8())
            .object();
    return toMs(notify.value(QStringLiteral("idsUpdateTime")));
}

}  // namespace

QString KSyncStatus::stateText(State state)
{
    switch (state) {
        case State::NeverSynced:
            return QStringLiteral("never synced");
        case State::Fresh:
            return QStringLiteral("fresh");
        case State::Stale:
            return QStringLiteral("stale");
        case State::Error:
            return QStringLiteral("error");
    }
    return QString();
}

QString KSyncStatus::causeText() const
{
    if (lastAttemptMs <= 0 || lastAttemptOk)
        return QString();
    bool isNumber = false;
    const int code = errorMessage.toInt(&isNumber);
    if (errorKind == QLatin1String("HttpError") && isNumber)
        return QStringLiteral("HTTP %1").arg(code);
    if (errorKind == QLatin1String("NetworkError") && isNumber) {
        const QString words = curlText(code);
        return words.isEmpty() ? QStringLiteral("NetworkError %1").arg(code)
                               : QStringLiteral("NetworkError %1: %2").arg(code).arg(words);
    }
    return errorMessage.isEmpty() ? errorKind
                                  : QStringLiteral("%1: %2").arg(errorKind, errorMessage);
}

KSyncStatus KSyncStatus::read(qint64 projectId, qint64 nowMs)
{
    KSyncStatus status;
    status.projectId = projectId;
    const qint64 now = nowMs > 0 ? nowMs : QDateTime::currentMSecsSinceEpoch();
    status.staleAfterMs = HostRuntime::currentConfig().staleAfterSeconds * 1000;

    runlib::kcc::ReadOptions options;
    options.store = QStringLiteral("kpx_%1_data").arg(projectId);
    const qint64 version = runlib::kcc::flushRead(QStringLiteral("config/ver"), QVariant(), options)
                               .toString()
                               .toLongLong();
    status.storedVersion = version > 0 ? version : 0;

    const QString home = HostRuntime::currentHome();
    if (!home.isEmpty()) {
        QFile file(KSyncRecorder::recordPath(home, projectId));
        if (file.open(QIODevice::ReadOnly)) {
            const QJsonObject record = QJsonDocument::fromJson(file.readAll()).object();
            const QJsonObject attempt = record.value(QStringLiteral("lastAttempt")).toObject();
            status.lastAttemptMs = toMs(attempt.value(QStringLiteral("timeMs")));
            status.lastAttemptOk = attempt.value(QStringLiteral("ok")).toBool();
            status.lastRequestType = attempt.value(QStringLiteral("requestType")).toString();
            status.errorKind = attempt.value(QStringLiteral("errorKind")).toString();
            status.errorMessage = attempt.value(QStringLiteral("errorMessage")).toString();
            status.errorStep = attempt.value(QStringLiteral("errorStep")).toString();
            status.lastSuccessMs = toMs(record.value(QStringLiteral("lastSuccessMs")));
            status.failedAttempts = qMax(0, record.value(QStringLiteral("failedAttempts")).toInt());
        }
    }
    // The age of the data: since the last success known to the record, else since the
    // last store another process announced. Data of unknown age is not called stale.
    const qint64 since = status.lastSuccessMs > 0
                             ? status.lastSuccessMs
                             : (status.storedVersion > 0 ? notifiedUpdateMs(projectId) : 0);
    status.stale = status.storedVersion > 0 && since > 0 && now - since > status.staleAfterMs;

    if (status.storedVersion <= 0)
        status.state = State::NeverSynced;
    else if (status.lastAttemptMs > 0 && !status.lastAttemptOk)
        status.state = State::Error;
    else if (status.stale)
        status.state = State::Stale;
    else
        status.state = State::Fresh;
    return status;
}

}  // namespace khost
