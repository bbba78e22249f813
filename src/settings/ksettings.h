// Settings accessors: every tunable value of the library comes from the host (the
// configuration-center store, the functional configuration and the feature-support
// query). Values that steer the request machinery are read once per process, at the
// first call, and kept until the process ends; the master switch (emptiness test), the
// domain overrides and the usage marker are read on every call.
//
// All functions are callable from any thread; the first-use initialisation of a cached
// value is thread-safe (one caller initialises, concurrent first callers wait).
#pragma once

#include <QDate>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QVariant>

// The store value of `key` in the default store; an empty key yields an invalid
// variant without a lookup.
QVariant settingValue(const QString& key);

// Analysis mode: enables the domain overrides. Cached.
bool analysisModeOn();
// Base URL overrides of the probe and ids endpoints; empty unless analysis mode is on.
// Read on every call.
QString cdnDomain();
QString serverDomain();

// Request intervals in milliseconds. Cached. A stored value of zero, below zero, missing
// or not a number gives the default (3,600,000 ms regular and maximum, 1,800,000 ms
// minimum); values whose millisecond count does not fit 32 bits saturate at
// 2,147,483,647 ms so that the timer always gets a positive interval that fits.
qint64 requestIntervalMs();
qint64 minRequestIntervalMs();
qint64 maxRequestIntervalMs();

// Sampling class of telemetry events: the functional configuration, else the store
// fallback key, else -1. Cached.
int requestEventKdcProba();

// The largest decoded document the payload codec accepts unless told otherwise (the
// host's "network.maxDocumentBytes"): 256 MiB, about fifteen times a 100,000-module
// document.
constexpr qint64 kDefaultMaxDocumentBytes = 256ll * 1024 * 1024;

// Largest decoded configuration document: the host's network settings'
// maxDocumentBytes (the reference host's host.json "network.maxDocumentBytes") when it is
// 1 or more, else kDefaultMaxDocumentBytes (256 MiB). Cached.
qint64 maxDocumentBytes();

// Follow-up of a pushed version that a message-driven probe did not offer yet (a cache or
// an export behind the service): the first delay before the probe is tried again
// (doubling up to four times it, each drawn within +-25%), and the number of tries. The
// host's feature-configuration values "Pellix/PushRetryDelayMs" (100 to 600,000; default
// 15,000) and "Pellix/PushRetryCount" (0 to 20; default 5). Cached.
qint64 pushRetryDelayMs();
int pushRetryCount();

// The usage-event marker written back into the store at the daily usage check.
struct UsageEventInfo
{
    QString sdkVersion;
    QDate date;
};

// Read on every call; a missing marker gives Julian day 0 and an empty version.
UsageEventInfo readUsageEventInfo();
// Writes on every call; the outcome of the write is not examined (the next daily check
// finds the old marker and writes again).
void writeUsageEventInfo(const UsageEventInfo& info);

// The master switch as a JSON object, read and parsed on every call; empty when the
// text is empty, unparsable or not an object.
QJsonObject readVaneSwitch();
// The project lists of the master switch ("kpellix" and "korlix"), parsed once per
// process, with the reserved-id fallback applied.
QMap<QString, QList<qint64>> vaneSwitchProjects();
// The "kpellix" list of vaneSwitchProjects().
QList<qint64> pellixProjectIds();
// True when no switch is configured at all, else whether the library serves a project.
bool pellixSwitchOn();

// Value of the "Env-Mode" request header, default "prod". Cached.
QString envMode();
// Whether requests carry the i18n attribute set, default true. Cached.
bool i18nEnabled();

// The library version, "2.0.0".
QString sdkVersion();
