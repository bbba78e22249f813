// The data folder: <data>/<project id>/<version>.json, one source file per version
// (versions 1, 2, 3, ...). A published version is immutable: it is parsed once, when it
// is first seen, and always served from that copy. recordVersions() (start-up and each
// rescan) notices a version file that was changed or deleted afterwards, logs it once
// and keeps serving the version as published, so an answer never mixes an old payload
// with a new source. Directory listings are read afresh on every question, which lets a
// `kpellix-server publish` run by another process show up at once. Thread-safe.
#pragma once

#include <QHash>
#include <QList>
#include <QSharedPointer>
#include <QString>
#include <mutex>

namespace kserver {

class SourceConfig;
class RequestLog;

class DataStore
{
public:
    explicit DataStore(const QString& dataDir);

    // Project ids are signed 64-bit decimals; anything else never reaches the file system.
    static bool parseProjectId(const QString& text, qint64& id);

    QList<qint64> projects() const;
    bool hasProject(qint64 projectId) const;
    QList<qint64> versions(qint64 projectId) const;  // ascending
    qint64 latestVersion(qint64 projectId) const;    // 0: none
    bool hasVersion(qint64 projectId, qint64 version) const;
    // Null when the version is missing or its file does not parse.
    QSharedPointer<const SourceConfig> load(qint64 projectId, qint64 version,
                                            QString* error = nullptr) const;

    // Loads every version of the project not seen before and checks the ones seen for
    // changes (logged once per version).
    void recordVersions(qint64 projectId);
    void setLog(RequestLog* log) { m_log = log; }
    QString versionFile(qint64 projectId, qint64 version) const;

    // Validates `source` and stores it as the next version (created folder included);
    // safe against concurrent publishers through a lock file per project.
    bool publish(qint64 projectId, const QByteArray& source, qint64& newVersion, QString& error);

private:
    QString projectDir(qint64 projectId) const;

    QString m_dir;
    // std::mutex rather than QMutex: the sanitizers see it, they do not see Qt 5's inline lock.
    mutable std::mutex m_mutex;
    mutable QHash<QPair<qint64, qint64>, QSharedPointer<const SourceConfig>> m_cache;
    struct FileRecord
    {
        qint64 size = 0;
        qint64 modified = 0;  // ms since the epoch
        QByteArray md5;
        bool reported = false;  // a change or removal was logged
    };
    mutable QHash<QPair<qint64, qint64>, FileRecord> m_files;
    RequestLog* m_log = nullptr;
};

}  // namespace kserver
