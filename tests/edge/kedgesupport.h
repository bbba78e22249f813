// Helpers of the edge tests: host homes prepared with kpellix-host itself, host.json
// members added to a home, the events a host posted, and a process's resident memory.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QVariantMap>

#include "kmultiprocessfixture.h"

namespace kedge {

// `kpellix-host init` of `home` for project 60 against `serverUrl` (empty: no domains,
// only the master switch), all three request intervals `seconds`.
bool initHome(const QString& home, const QString& serverUrl, int seconds);
// Merges `network` into the "network" member of the home's host.json.
using kmp::setNetwork;
// The "fields" of every event named `name` the hosts of `home` posted, in order.
QList<QJsonObject> events(const QString& home, const QString& name);
// The home's library log.
QString libraryLog(const QString& home);
// Peak resident size (VmHWM) of a running process in bytes (-1 when unreadable).
qint64 peakResidentBytes(qint64 pid);

}  // namespace kedge
