// The one-shot commands of kpellix-host: they read or change a host home and exit.
#pragma once

#include <QString>
#include <QStringList>

// One line on stdout, prefixed with this process's tag and flushed at once, so that
// several hosts writing to one terminal stay readable.
void printLine(const QString& line);
void setPrintTag(const QString& tag);
// One line naming a problem on stderr, as "kpellix-host: <line>".
void printError(const QString& line);

// False, with the cause on stderr, when the home's store could not be opened.
bool storeUsable();

// Each returns the process exit code.
int dumpProject(qint64 projectId);
// Local times in ISO form with the time left; `json` prints one machine-readable object.
int printStatus(bool json);
int settingsGet(const QString& key);
int settingsSet(const QString& key, const QString& value, const QString& type);
// Every key of the settings store with its value, one "KEY = VALUE" line each, sorted.
int settingsList();
int settingsUnset(const QString& key);
// KEY=VALUE pairs change those keys of the project's filters, KEY= removes one; the new
// filters are written to host.json, where running hosts of the home pick them up.
int setFilter(qint64 projectId, const QStringList& assignments);

// A warning line on stderr, as "kpellix-host: warning: <line>".
void printWarning(const QString& line);
// The settings keys the library reads.
const QStringList& knownSettingsKeys();
// The known key closest to `key` (fewest single-character edits).
QString nearestKnownKey(const QString& key);
// The projects the master switch lists (the positive 32-bit ids the library serves).
QList<qint64> servedProjects();
