// Plug-in settings of the host: an INI file under <home>/config/ shared by every host
// process of the home. Every save is made observable to readers in other processes
// (QSettings reloads a file only when its size or millisecond mtime changed), so a save
// moves the file's mtime strictly forward.
//
// The object is a plain QSettings to its users: every read and write, whether through
// this class or through a QSettings pointer or reference to it, is QSettings' own, and no
// member of QSettings is hidden here. The QSettings base is given a name of no file (see
// the .cpp): it holds the file's keys, loaded by this class, and the writes made on it,
// and never writes anything itself. publish() and the destructor compare that state with
// what was loaded and merge the difference into the file as it is on disk at that
// moment, replacing the file with one rename (KIniDocument writes the INI text), followed
// by one data sync of the new content (the replaced file stays linked as
// ".<file>.save/<file>.prev" until then, for a reader after a crash; that folder also
// holds the next save's file). An object that only read leaves without taking the
// publish lock or touching the file.
//
// Consequences of the base having no file of its own: QSettings::sync() saves and
// reloads nothing here and sets status() to AccessError while writes are pending (they
// are still published by publish() or the destructor); QSettings::fileName() names no
// file (settingsFile() does). A write of a text, bytes, list or map is saved even when it
// equals the loaded value (watchers are told of every write); an equal number, or a
// loaded value written back as read, is not told apart from it (see isWritten in the
// .cpp). One object belongs to one thread at a time, as a QSettings does.
#pragma once

#include <hostapi/khostexport.h>

#include <QHash>
#include <QSettings>

namespace runlib {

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
