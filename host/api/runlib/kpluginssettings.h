// Plug-in settings of the host: an INI file under <home>/config/ shared by every host
// process of the home. Every save is made observable to readers in other processes
// (QSettings reloads a file only when its size or millisecond mtime changed), so a save
// moves the file's mtime strictly forward.
//
// Writes are recorded by this class and never handed to QSettings: the destructor (or
// sync()) merges them into the file as it is on disk at that moment and replaces the
// file with one rename, followed by one data sync of the new content (the replaced file
// stays linked as ".<file>.save/<file>.prev" until then, for a reader after a crash;
// that folder also holds the next save's file). Reads come from a snapshot of the file,
// taken on the first read and again after sync(), with the recorded writes laid over
// it, so this object sees its own writes. The snapshot is read
// through one open descriptor: QSettings' own reload decides from a stat made apart from
// its read whether its cached copy is current, and a same-size save landing in between
// leaves it on the older content for good.
//
// Use the object through KPluginsSettings, not through a QSettings pointer: the members
// here hide QSettings' own ones, and QSettings' would bypass the recording. An object
// that only read leaves without taking the publish lock or touching the file. One object
// belongs to one thread at a time, as a QSettings does.
#pragma once

#include <QSettings>
#include <QVector>

#include <memory>

namespace runlib {

class KIniDocument;

class KPluginsSettings : public QSettings
{
public:
    explicit KPluginsSettings(QSettings::Scope scope = QSettings::UserScope);
    ~KPluginsSettings() override;

    void setValue(const QString& key, const QVariant& value);
    void remove(const QString& key);
    void clear();

    QVariant value(const QString& key, const QVariant& defaultValue = QVariant()) const;
    bool contains(const QString& key) const;
    QStringList allKeys() const;
    QStringList childKeys() const;
    QStringList childGroups() const;

    void beginGroup(const QString& prefix);
    void endGroup();
    int beginReadArray(const QString& prefix);
    void beginWriteArray(const QString& prefix, int size = -1);
    void setArrayIndex(int i);
    void endArray();

    // Saves the recorded writes now (as the destructor would), then reloads the file.
    void sync();

    // The settings file of this object (the QSettings base is not given one).
    QString fileName() const { return m_path; }

    // Path of the settings file of the current host home.
    static QString settingsFilePath();

private:
    // One recorded write, on a full key (group prefix included).
    struct Change
    {
        enum Kind { Set, Remove, Clear };
        Kind kind = Set;
        QString key;
        QVariant value;
    };
    struct Level
    {
        bool writeArray = false;
        bool guessSize = false;  // size = highest index written + 1, stored by endArray()
        int size = 0;
        QString name;
    };

    QString fullKey(const QString& key) const;
    const KIniDocument& snapshot() const;
    QStringList mergedKeysInGroup() const;
    bool publish();

    QString m_path;
    mutable std::unique_ptr<KIniDocument> m_snapshot;
    QVector<Change> m_changes;
    QVector<Level> m_levels;
};

}  // namespace runlib
