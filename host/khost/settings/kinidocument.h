// The keys and values of one settings file in the INI form QSettings uses (IniFormat,
// no codec): parsed from the bytes of a file and serialised back so that a plain
// QSettings of that file reads exactly these keys and values, and the other way round.
// Keys keep their file order; new keys go after the others of their section. Not
// thread-safe; one object per save.
//
// This is the host's one INI reader and writer besides QSettings' own, and it exists for
// the wake-up latency of the notify records (bench/notify): QSettings saves through a
// lock file that it syncs to disk on creation and a temporary file beside the settings,
// so every save would wait for the disk twice before its rename and wake every process
// watching the settings folder with the events of both files. The plug-in settings
// merge a save into the current file with this class and replace the file with one
// rename of their own. tst_kpluginssettings proves the round trip against a plain
// QSettings in both directions (escapes, typed values, groups, arrays).
#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>

namespace runlib {

class KIniDocument
{
public:
    // As QSettings, reads as many keys as it can from a damaged file.
    static KIniDocument parse(const QByteArray& data);
    QByteArray serialize() const;

    // Keys are full keys as QSettings stores them ("group/sub/key", no leading,
    // trailing or doubled slashes).
    void setValue(const QString& key, const QVariant& value);
    // Removes the key and every key below it ("key/..."), as QSettings::remove().
    void remove(const QString& key);
    // Removes this one key; keys below it stay.
    void removeKey(const QString& key);
    void clear();

    bool contains(const QString& key) const;
    QVariant value(const QString& key) const;
    QStringList keys() const;

private:
    struct Entry
    {
        QString key;
        QVariant value;
        bool live = true;
    };
    QVector<Entry> m_entries;
    QHash<QString, int> m_index;  // key -> position in m_entries of its live entry
};

}  // namespace runlib
