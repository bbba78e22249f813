// Plug-in settings of the host: an INI file under <home>/config/ shared by every host
// process of the home, to its users a plain QSettings. A save merges this object's writes
// into the file as it is on disk and replaces the file with one rename, moving its mtime
// strictly forward: QSettings in other processes reload a file only when its size or
// millisecond mtime changed. The QSettings base names no file, so sync() saves nothing
// (publish() and the destructor do) and fileName() is empty (settingsFile() names the
// file). One object belongs to one thread at a time, as a QSettings does.
#pragma once

#include <hostapi/khostexport.h>

#include <QHash>
#include <QSettings>

namespace runlib {

/// \brief The plug-in settings of the host home: a QSettings over one INI file that every
/// host process of the home shares.
///
/// \code
/// runlib::KPluginsSettings settings;
/// settings.setValue(QStringLiteral("myplugin/enabled"), true);
/// if (!settings.publish())
///     qWarning() << "could not save" << settings.settingsFile();
/// \endcode
class KHOST_EXPORT KPluginsSettings : public QSettings
{
public:
    explicit KPluginsSettings(QSettings::Scope scope = QSettings::UserScope);
    ~KPluginsSettings() override;

    // Saves the writes now, as the destructor would, then reloads the file. Answers
    // false when they could not be saved; they then stay in the object, and the
    // destructor tries once more.
    bool publish();

    // The settings file this object reads and saves.
    QString settingsFile() const { return m_path; }

    // Path of the settings file of the current host home.
    static QString settingsFilePath();

protected:
    bool event(QEvent* event) override;

private:
    explicit KPluginsSettings(QSettings* state);
    void load();
    bool save();

    QString m_path;
    QSettings* m_state;                 // the base's keys, seen from the top level (pooled)
    QHash<QString, QVariant> m_loaded;  // m_state's keys and values as loaded or saved
};

}  // namespace runlib
