// Real processes for the multi-process tests: one kpellix-server on 127.0.0.1 (see
// kserverprocess.h), and kpellix-host processes sharing one host home. Hosts'
// stdout lines are collected with the time they arrived; the shared library log of the
// home and the server's request log are parsed into timed records.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantMap>

#include "kserverprocess.h"

#include <memory>

struct KHostLine
{
    qint64 seq = 0;         // order of reading across all hosts of this test process
    qint64 receivedMs = 0;  // when this test read it
    QString text;           // without the "[TAG] " prefix
};

class KHostProcess : public QObject
{
    Q_OBJECT
public:
    KHostProcess(const QString& home, const QString& tag, const QStringList& runArgs);
    ~KHostProcess() override;

    bool start();
    // SIGTERM, then SIGKILL when it does not end in time.
    void stop();
    // SIGKILL, waits until the process is gone.
    void killNow();
    bool isRunning() const;

    QString tag() const { return m_tag; }
    qint64 pid() const { return m_pid; }
    const QList<KHostLine>& lines() const { return m_lines; }
    // Lines containing `needle`, read after the mark `since` (see kmp::lineMark()).
    QList<KHostLine> linesWith(const QString& needle, qint64 since = 0) const;
    int count(const QString& needle, qint64 since = 0) const;
    QString allText() const;

private:
    void readOutput();

    QString m_home;
    QString m_tag;
    QStringList m_runArgs;
    QProcess m_process;
    qint64 m_pid = 0;  // kept after the process ended, for reading the shared log
    QByteArray m_partial;
    QList<KHostLine> m_lines;
};

// One line of the home's shared library log (logs/kpellix.log).
struct KLibLogLine
{
    qint64 timeMs = 0;
    qint64 pid = 0;
    QString message;
};

namespace kmp {

qint64 nowMs();
// A mark between the host lines read so far and those read later (of every host).
qint64 lineMark();
QString binary(const QString& name);
QString sampleFile(int version);

// Starts `server` on a data folder holding only version 1 of project 60.
bool startServer(KServerProcess& server);
// Publishes the sample version file `sampleVersion`; answers the new version or 0.
int publishSample(const KServerProcess& server, int sampleVersion);
// Number of armed faults with requests left (-1 when the admin endpoint did not answer).
int armedFaults(const KServerProcess& server);
// Start times (ms since the epoch, UTC) of the logged requests whose method and path
// are exactly those given.
QList<qint64> requestTimes(const KServerProcess& server, const QString& method,
                           const QString& path);

// Runs `kpellix-host --home HOME args...` to its end; answers its stdout (empty and
// *ok false when it failed).
QByteArray runHostTool(const QString& home, const QStringList& args, bool* ok = nullptr);
// `init` of the home for project 60 with all three request intervals set to `seconds`.
bool initHome(const QString& home, const QString& serverUrl, int seconds);
// Merges `network` into the "network" member of the home's host.json (written afresh
// when the home has none yet).
bool setNetwork(const QString& home, const QVariantMap& network);
// The compact "data" section of `dump 60` and its "config/ver".
QString storedVersion(const QString& home);

QList<KLibLogLine> readLibraryLog(const QString& home);

// Milliseconds since the epoch of an ISO time with milliseconds ("...T14:42:47.299Z").
qint64 parseIsoMs(const QString& text);

}  // namespace kmp
