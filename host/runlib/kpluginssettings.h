// Plug-in settings of the host: an INI file under <home>/config/ shared by every host
// process of the home. Every save is made observable to readers in other processes
// (QSettings reloads a file only when its size or millisecond mtime changed), so the
// destructor flushes and then moves the file's mtime strictly forward. Writes are
// tracked by this class (the writing members below hide QSettings' own ones), so an
// object that only read leaves without taking the publish lock or touching the file;
// write through a KPluginsSettings, not through a QSettings pointer to it.
#pragma once

#include <QSettings>

namespace runlib {

class KPluginsSettings : public QSettings
{
public:
    explicit KPluginsSettings(QSettings::Scope scope = QSettings::UserScope);
    ~KPluginsSettings() override;

    void setValue(const QString& key, const QVariant& value);
    void remove(const QString& key);
    void clear();
    void beginWriteArray(const QString& prefix, int size = -1);

    // Path of the settings file of the current host home.
    static QString settingsFilePath();

private:
    bool m_written = false;
};

}  // namespace runlib
