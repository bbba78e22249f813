#include "ipc/knotifysettings.h"

#include <QFileInfo>

KNotifySettings::KNotifySettings(qint64 projectId) : runlib::KPluginsSettings(QSettings::UserScope)
{
    beginGroup(QStringLiteral("kpellix"));
    beginGroup(QString::number(projectId));
    beginGroup(QStringLiteral("notify"));
}

KNotifySettings::~KNotifySettings() = default;

QString KNotifySettings::channelKey() const
{
    // A registry-backed store would name the key below the current-user root (file name
    // and group joined). Here the store is one INI file, and a change can only be
    // watched for the file as a whole, so the channel is the file itself: every save of
    // it, whichever group changed, wakes the watchers, and the change handler tells a
    // changed record from other values by comparing records.
    return QFileInfo(settingsFile()).absoluteFilePath();
}
