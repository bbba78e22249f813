// The keys and values of one settings file in the INI form QSettings uses (IniFormat,
// no codec): parsed from the bytes of a file and serialised back so that a plain
// QSettings of that file reads exactly these keys and values. The plug-in settings use
// it to merge a save into the current file and write it with one rename of their own,
// without QSettings' lock file and save file. Keys keep their file order; new keys go
// after the others of their section. Not thread-safe; one object per save.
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
