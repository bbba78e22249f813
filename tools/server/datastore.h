// The data folder: <data>/<project id>/<version>.json, one source file per version
// (versions 1, 2, 3, ...). Versions are never rewritten, so parsed versions are cached
// for good. Directory listings are read afresh on every question, which lets a
// `kpellix-server publish` run by another process show up at once. Thread-safe.
#pragma once

#include <QHash>
#include <QList>
#include <QSharedPointer>
#include <QString>
#include <mutex>

namespace kserver {

class SourceConfig;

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

    // Validates `source` and stores it as the next version (created folder included);
    // safe against concurrent publishers through a lock file per project.
    bool publish(qint64 projectId, const QByteArray& source, qint64& newVersion, QString& error);

private:
    QString projectDir(qint64 projectId) const;

    QString m_dir;
    // std::mutex rather than QMutex: the sanitizers see it, they do not see Qt 5's inline lock.
    mutable std::mutex m_mutex;
    mutable QHash<QPair<qint64, qint64>, QSharedPointer<const SourceConfig>> m_cache;
};

}  // namespace kserver
