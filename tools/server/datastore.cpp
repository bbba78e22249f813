/*
 * Keeps numbered source versions per project on disk and hands out shared, parsed copies. load()
 * answers from the cache or reads, parses and records the file; recordVersions() later compares
 * the disk with that record. versions() merges the directory listing with the records, and
 * latestVersion() and publish() build on it. One mutex guards m_cache and m_files and is released
 * while files are read and parsed. It is not recursive, so versions(), hasVersion() and load()
 * must not be called with it held.
 */
#include "datastore.h"

#include "requestlog.h"
#include "sourceconfig.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFileInfo>

#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QRegularExpression>
#include <QSaveFile>

#include <algorithm>

namespace kserver {

DataStore::DataStore(const QString& dataDir) : m_dir(QDir(dataDir).absolutePath()) {}

bool DataStore::parseProjectId(const QString& text, qint64& id)
{
    // Nineteen digits can still exceed 64 bits: 9999999999999999999 matches here and is turned
    // down by toLongLong() through ok.
    static const QRegularExpression pattern(QStringLiteral("^-?[0-9]{1,19}$"));
    if (!pattern.match(text).hasMatch())
        return false;
    bool ok = false;
    id = text.toLongLong(&ok);
    return ok;
}

QString DataStore::projectDir(qint64 projectId) const
{
    return m_dir + QLatin1Char('/') + QString::number(projectId);
}

QList<qint64> DataStore::projects() const
{
    QList<qint64> ids;
    const QStringList entries = QDir(m_dir).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& name : entries) {
        qint64 id = 0;
        // The round trip skips folders such as "007": it parses to 7, but projectDir(7) would look
        // in "7".
        if (parseProjectId(name, id) && QString::number(id) == name)
            ids.append(id);
    }
    // The listing is ordered by name, which puts "10" before "9"; callers get numeric order.
    std::sort(ids.begin(), ids.end());
    return ids;
}

bool DataStore::hasProject(qint64 projectId) const
{
    return QDir(projectDir(projectId)).exists();
}

QList<qint64> DataStore::versions(qint64 projectId) const
{
    // No leading zero, so a number has one file name, and at most 18 digits, so toLongLong() below
    // cannot overflow.
    static const QRegularExpression pattern(QStringLiteral("^([1-9][0-9]{0,17})\\.json$"));
    QList<qint64> result;
    const QStringList files =
        QDir(projectDir(projectId)).entryList({QStringLiteral("*.json")}, QDir::Files);
    for (const QString& file : files) {
        const auto match = pattern.match(file);
        if (match.hasMatch())
            result.append(match.captured(1).toLongLong());
    }
    {
        // A published version whose file went away is still served.
        std::lock_guard<std::mutex> lock(m_mutex);
        // The contains() check keeps a version that is both on disk and recorded from appearing
        // twice.
        for (auto it = m_files.constBegin(); it != m_files.constEnd(); ++it) {
            if (it.key().first == projectId && !result.contains(it.key().second))
                result.append(it.key().second);
        }
    }
    std::sort(result.begin(), result.end());
    return result;
}

QString DataStore::versionFile(qint64 projectId, qint64 version) const
{
    return projectDir(projectId) + QStringLiteral("/%1.json").arg(version);
}

void DataStore::recordVersions(qint64 projectId)
{
    for (qint64 version : versions(projectId)) {
        const auto key = qMakePair(projectId, version);
        FileRecord record;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            const auto it = m_files.constFind(key);
            if (it == m_files.constEnd()) {
                // Together with the empty md5 this marks "not seen": a record written by load()
                // holds a 16-byte digest, so the two cannot be confused.
                record.reported = true;  // not seen yet: load() below records it
            } else {
                record = it.value();
            }
        }
        // A file that does not parse leaves no record, so it comes back here and is tried again on
        // the next call.
        if (record.md5.isEmpty() && record.reported) {
            load(projectId, version);
            continue;
        }
        // The change was logged by an earlier call; a version is not checked again after that.
        if (record.reported)
            continue;
        const QString path = versionFile(projectId, version);
        const QFileInfo info(path);
        QString change;
        // Size and time are compared first, so an untouched file is not read. When either differs
        // the MD5 decides: a file rewritten with the same bytes is not reported. If it cannot be
        // opened, change stays empty and the next call checks again.
        if (!info.exists()) {
            change = QStringLiteral("was deleted");
        } else if (info.size() != record.size ||
                   info.lastModified().toMSecsSinceEpoch() != record.modified) {
            QFile file(path);
            if (file.open(QIODevice::ReadOnly) &&
                QCryptographicHash::hash(file.readAll(), QCryptographicHash::Md5) != record.md5)
                change = QStringLiteral("was changed");
        }
        if (change.isEmpty())
            continue;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The record exists by now, since entries are not removed from m_files, so this does
            // not create one. The flag is set even without a log, and the lock is released before
            // note() runs.
            m_files[key].reported = true;
        }
        if (m_log)
            m_log->note(QStringLiteral("published version %1 of project %2 %3 after publishing "
                                       "(%4); serving the version as published")
                            .arg(version)
                            .arg(projectId)
                            .arg(change, path));
    }
}

qint64 DataStore::latestVersion(qint64 projectId) const
{
    // versions() is ascending, so the last entry is the highest. Gaps do not matter: with 1 and 3
    // present the answer is 3.
    const QList<qint64> all = versions(projectId);
    return all.isEmpty() ? 0 : all.last();
}

bool DataStore::hasVersion(qint64 projectId, qint64 version) const
{
    if (version <= 0)
        return false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A recorded version counts as present even if its file has been deleted, in line with
        // versions() and load().
        if (m_files.contains(qMakePair(projectId, version)))
            return true;
    }
    return QFile::exists(versionFile(projectId, version));
}

QSharedPointer<const SourceConfig> DataStore::load(qint64 projectId, qint64 version,
                                                   QString* error) const
{
    // The lock is taken twice, for the lookup and for the insert, so a slow parse does not hold up
    // other callers. Failures are not cached: a version that is missing now is found once its file
    // appears.
    const auto key = qMakePair(projectId, version);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_cache.constFind(key);
        if (it != m_cache.constEnd())
            return it.value();
    }
    if (version <= 0) {
        if (error)
            *error = QStringLiteral("no such version");
        return {};
    }
    QFile file(versionFile(projectId, version));
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("no such version");
        return {};
    }
    const QFileInfo info(file);
    const QByteArray source = file.readAll();
    auto config = QSharedPointer<SourceConfig>::create();
    QString parseError;
    if (!SourceConfig::parse(source, *config, parseError)) {
        if (error)
            *error = QStringLiteral("%1: %2").arg(file.fileName(), parseError);
        return {};
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Two threads may parse one version at once; the first copy stays.
    const auto existing = m_cache.constFind(key);
    if (existing != m_cache.constEnd())
        return existing.value();
    // Cache entry and record are written under one lock, so a version is in both maps or in
    // neither.
    m_cache.insert(key, config);
    FileRecord& record = m_files[key];
    // Size and digest come from the very bytes that were parsed, so later checks compare against
    // what is being served.
    record.size = source.size();
    record.modified = info.lastModified().toMSecsSinceEpoch();
    record.md5 = QCryptographicHash::hash(source, QCryptographicHash::Md5);
    return config;
}

bool DataStore::publish(qint64 projectId, const QByteArray& source, qint64& newVersion,
                        QString& error)
{
    // Project ids in the data folder are positive, as the clients' project ids are.
    if (projectId <= 0) {
        error = QStringLiteral("project ids are positive integers, not %1").arg(projectId);
        return false;
    }
    // Parsed only to validate, before anything is created on disk; the file stores the caller's
    // bytes unchanged.
    SourceConfig parsed;
    if (!SourceConfig::parse(source, parsed, error))
        return false;
    const QString dir = projectDir(projectId);
    if (!QDir().mkpath(dir)) {
        error = QStringLiteral("cannot create %1").arg(dir);
        return false;
    }
    // Held until this function returns, so choosing the number and writing the file are one step
    // for other publishers. Waiting ends after 10 seconds with an error.
    QLockFile lock(dir + QStringLiteral("/.publish.lock"));
    if (!lock.tryLock(10000)) {
        error = QStringLiteral("another publisher holds %1/.publish.lock").arg(dir);
        return false;
    }
    // The first version is 1, as latestVersion() gives 0 for an empty project. A deleted version
    // that this object has loaded still counts, so its number is not given out again.
    const qint64 next = latestVersion(projectId) + 1;
    QSaveFile file(dir + QStringLiteral("/%1.json").arg(next));
    // QSaveFile writes to a temporary file and renames it in commit(), so readers never see half a
    // version under the final name. After a failed or short write, commit() is not reached and the
    // temporary file is dropped.
    if (!file.open(QIODevice::WriteOnly) || file.write(source) != source.size() || !file.commit()) {
        error = QStringLiteral("cannot write %1: %2").arg(file.fileName(), file.errorString());
        return false;
    }
    // Set on success only. The cache is left alone; the first load() of the version fills it.
    newVersion = next;
    return true;
}

}  // namespace kserver
