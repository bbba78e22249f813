// The plug-in settings opened on one project's notify group (kpellix/<id>/notify). One
// object per read or write, destroyed right after it so the write is saved and visible
// to other processes before the operation returns.
#pragma once

#include <runlib/kpluginssettings.h>

class KNotifySettings : public runlib::KPluginsSettings
{
public:
    explicit KNotifySettings(qint64 projectId);
    ~KNotifySettings() override;

    // The broadcast channel key of the project: the absolute path of the settings file.
    QString channelKey() const;
};
