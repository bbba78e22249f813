// Plug-in settings of the host: an INI file under <home>/config/ shared by every host
// process of the home. Every save is made observable to readers in other processes
// (QSettings reloads a file only when its size or millisecond mtime changed), so the
// destructor flushes and then moves the file's mtime strictly forward.
#pragma once

#include <QSettings>

namespace runlib {

class KPluginsSettings : public QSettings
{
public:
    explicit KPluginsSettings(QSettings::Scope scope = QSettings::UserScope);
    ~KPluginsSettings() override;

    // Path of the settings file of the current host home.
    static QString settingsFilePath();
};

}  // namespace runlib
