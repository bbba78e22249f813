/*
 * Turns a record into JSON text and back. Both directions share the three keys, so after a key is
 * renamed, records already stored read as 0 for that member.
 */
#include "ipc/knotifydata.h"

#include "base/knumberconv.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {
const QString NextRequestTimeKey = QStringLiteral("nextRequestTime");
const QString ConfigDataVersionKey = QStringLiteral("configDataVersion");
const QString IdsUpdateTimeKey = QStringLiteral("idsUpdateTime");
}  // namespace

QString KNotifyData::toText() const
{
    QJsonObject object;
    // JSON numbers are doubles: exact for every time and version below 2^53.
    object.insert(NextRequestTimeKey, nextRequestTime);
    object.insert(ConfigDataVersionKey, configDataVersion);
    object.insert(IdsUpdateTimeKey, idsUpdateTime);
    // QJsonObject sorts its keys, so the record {1, 2, 3} becomes
    // {"configDataVersion":2,"idsUpdateTime":3,"nextRequestTime":1}.
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

KNotifyData KNotifyData::fromText(const QString& text)
{
    KNotifyData data;
    // Text that parses to an array also gives an empty object here, hence three zeros.
    const QJsonObject object = QJsonDocument::fromJson(text.toUtf8()).object();
    data.nextRequestTime = kpellix::jsonToInt64(object.value(NextRequestTimeKey));
    data.configDataVersion = kpellix::jsonToInt64(object.value(ConfigDataVersionKey));
    data.idsUpdateTime = kpellix::jsonToInt64(object.value(IdsUpdateTimeKey));
    return data;
}

void KNotifyData::registerMetaType()
{
    // The static initializer runs once, even when threads call this together.
    static const int id = qRegisterMetaType<KNotifyData>("KNotifyData");
    Q_UNUSED(id);
}
