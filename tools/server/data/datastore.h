// The data folder: <data>/<project id>/<version>.json, one source file per version
// (versions 1, 2, 3, ...), and versions.json beside them with each version's digest and
// publish time (VersionManifest). A version is served only once it is accepted: its file
// parses and matches the digest recorded when it was published. A version found without a
// record (a folder from before the records, a file placed by hand) is adopted on first
// sight: its digest is recorded then, so from that moment it cannot change either. A file
// that does not parse or does not match is refused with one log line (again when it
// changes) and never served, listed or announced. An accepted version is parsed once and
// always served from that copy; recordVersions() (start-up and each rescan) notices a
// file changed or deleted afterwards and logs it once. The latest version of a project is
// kept in memory with the project folder's stamp (inode, change times) and the stamps of
// its refused files: a question costs a stat() of the folder, and the folder is listed
// again only when it (or a refused file) changed, or changed so recently that a change
// within the file system's time granularity could go unseen. So a `kpellix-server
// publish` run by another process still shows up at once. Thread-safe.
#pragma once

#include "data/versionmanifest.h"

#include <QHash>
#include <QList>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <memory>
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

    QString dataDir() const { return m_dir; }
    QList<qint64> projects() const;
    bool hasProject(qint64 projectId) const;
    QList<qint64> versions(qint64 projectId) const;  // accepted ones, ascending
    qint64 latestVersion(qint64 projectId) const;    // 0: none
    bool hasVersion(qint64 projectId, qint64 version) const;
    // Null when the version is missing or refused.
    QSharedPointer<const SourceConfig> load(qint64 projectId, qint64 version,
                                            QString* error = nullptr) const;
    // Every version number that has a file, accepted or not, ascending.
    QList<qint64> versionFiles(qint64 projectId) const;
    // The record of an accepted version; why a version is refused (empty when it is not).
    VersionRecord record(qint64 projectId, qint64 version) const;
    QString refusal(qint64 projectId, qint64 version) const;

    // Accepts the versions not seen before and checks the accepted ones for changes
    // (logged once per version).
    void recordVersions(qint64 projectId);
    void setLog(RequestLog* log) { m_log = log; }
    QString versionFile(qint64 projectId, qint64 version) const;
    QString projectDir(qint64 projectId) const;

    // What `next` would do as the next version of the project: false with `error` when it
    // removes every item of the current version and `allowEmpty` is not set; a warning
    // when it removes more than half of them.
    bool checkNext(qint64 projectId, const SourceConfig& next, bool allowEmpty,
                   QStringList& warnings, QString& error) const;

    struct Publish
    {
        bool allowEmpty = false;
        qint64 version = 0;    // out: the new version
        QStringList warnings;  // out
    };
    // Validates `source` and stores it as the next version (created folder included), its
    // digest and publish time recorded first; safe against concurrent publishers through a
    // lock file per project.
    bool publish(qint64 projectId, const QByteArray& source, Publish& publish, QString& error);

private:
    bool accept(qint64 projectId, qint64 version) const;
    // Lists the project folder, accepts what is new and records the folder's stamp.
    void scan(qint64 projectId) const;
    bool scanIsCurrent(qint64 projectId) const;
    struct Stamp;
    static bool stampOf(const QByteArray& path, Stamp& stamp);
    void refuse(qint64 projectId, qint64 version, qint64 size, qint64 modified,
                const QString& reason) const;

    QString m_dir;
    // std::mutex rather than QMutex: the sanitizers see it, they do not see Qt 5's inline lock.
    mutable std::mutex m_mutex;
    mutable QHash<QPair<qint64, qint64>, QSharedPointer<const SourceConfig>> m_cache;
    struct FileRecord
    {
        qint64 size = 0;
        qint64 modified = 0;  // ms since the epoch
        QByteArray sha256;
        bool reported = false;  // a change or removal was logged
        VersionRecord record;
    };
    mutable QHash<QPair<qint64, qint64>, FileRecord> m_files;  // accepted versions
    struct Refusal
    {
        qint64 size = 0;
        qint64 modified = 0;
        QString reason;
    };
    mutable QHash<QPair<qint64, qint64>, Refusal> m_refused;
    mutable QHash<qint64, qint64> m_latest;  // project -> newest accepted version
    struct Scan;                             // a listing of a project folder
    mutable QHash<qint64, std::shared_ptr<const Scan>> m_scans;
    RequestLog* m_log = nullptr;
};

}  // namespace kserver
