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
// KEY=VALUE pairs; the new filters are written to host.json, where running hosts of the
// home pick them up.
int setFilter(qint64 projectId, const QStringList& assignments);
