/*
 * Serves numbered versions of each project from a folder of JSON files, and from memory once a
 * version has been accepted. scan() lists a folder and passes each unknown version to accept(),
 * which parses the file, checks its digest against the manifest and caches it. latestVersion()
 * skips the scan while scanIsCurrent() finds the file stamps unchanged. publish() writes the
 * record and then the file under the project's publish lock, and scans afterwards. The mutex
 * guards the maps in memory; the lock file guards the manifest between publishers and adopting
 * readers, in other processes too.
 */
#include "data/datastore.h"

#include "data/sourceconfig.h"
#include "http/requestlog.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSet>

#include <sys/stat.h>

#include <algorithm>
#include <ctime>

namespace kserver {

namespace {

// A reader that finds the project's lock taken (a publish under way) tries again at its
// next question instead of holding a request this long.
constexpr int kAdoptLockMs = 2000;
// Longer than a reader's wait, because a publish that misses the lock fails as a whole.
constexpr int kPublishLockMs = 10000;

// A listing is trusted only for a folder (and refused files) unchanged this long before it
// was made: a change within the file system's time granularity after the listing would
// leave the stamp as it was.
constexpr qint64 kRacyNs = 1000LL * 1000 * 1000;

QString lockPath(const QString& projectDir)
{
    return projectDir + QStringLiteral("/.publish.lock");
}

qint64 wallClockNs()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<qint64>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// "<digits>.json", the digits without a leading zero and at most 18 of them.
qint64 versionOfName(const QString& name)
{
    const int digits = name.size() - 5;
    if (digits < 1 || digits > 18 || !name.endsWith(QLatin1String(".json")) ||
        name.at(0) == QLatin1Char('0'))
        return 0;
    // At most 18 digits stay below 10^18, which fits a qint64, so the loop needs no overflow
    // check. "12.json" gives 1, then 12; a result of 0 means that the name is not a version's.
    qint64 version = 0;
    for (int i = 0; i < digits; ++i) {
        const ushort c = name.at(i).unicode();
        if (c < '0' || c > '9')
            return 0;
        version = version * 10 + (c - '0');
    }
    return version;
}

}  // namespace

DataStore::DataStore(const QString& dataDir) : m_dir(QDir(dataDir).absolutePath()) {}

bool DataStore::parseProjectId(const QString& text, qint64& id)
{
    static const QRegularExpression pattern(QStringLiteral("^-?[0-9]{1,19}$"));
    if (!pattern.match(text).hasMatch())
        return false;
    // The pattern lets 19 digits through, and not all such numbers fit: 9999999999999999999
    // matches but fails the conversion here.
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
        // Comparing the number with the name again leaves out folders such as "007" or "-0", so
        // that each id stands for exactly one folder, the one projectDir() builds.
        if (parseProjectId(name, id) && QString::number(id) == name)
            ids.append(id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

bool DataStore::hasProject(qint64 projectId) const
{
    return QDir(projectDir(projectId)).exists();
}

// Goes by file names alone, so refused files are in the list too. The order is ascending, which
// publish() relies on when it takes the last one; a missing folder gives an empty list.
QList<qint64> DataStore::versionFiles(qint64 projectId) const
{
    QList<qint64> result;
    // Unfiltered: a name filter would compile a pattern on every listing.
    const QStringList files = QDir(projectDir(projectId)).entryList(QDir::Files);
    for (const QString& file : files) {
        const qint64 version = versionOfName(file);
        if (version > 0)
            result.append(version);
    }
    std::sort(result.begin(), result.end());
    return result;
}

// What stat() tells about a file or folder, compared to notice a change without reading it. A file
// replaced by a rename normally shows in the inode, and an edit whose modification time was set
// back still shows in the change time.
struct DataStore::Stamp
{
    quint64 inode = 0;
    qint64 size = 0;
    qint64 mtimeNs = 0;
    qint64 ctimeNs = 0;
    bool operator==(const Stamp& o) const
    {
        return inode == o.inode && size == o.size && mtimeNs == o.mtimeNs && ctimeNs == o.ctimeNs;
    }
    // A change missed by the stamp would have to leave the modification time as it was,
    // which only a time within the granularity of the file system's clock can.
    bool modifiedSince(qint64 ns) const { return mtimeNs >= ns; }
};

// The outcome of one listing. It is not altered once it is in m_scans, so scanIsCurrent() can take
// the shared pointer and examine the files without holding the mutex.
struct DataStore::Scan
{
    QByteArray dir;  // encoded for the file system
    Stamp stamp;
    // Listed but not accepted: a change to one of them may make it acceptable.
    QList<QPair<QByteArray, Stamp>> unaccepted;
    bool trusted = false;  // nothing changed close to the listing
};

// Follows symbolic links, so the stamp is that of the target. On failure `stamp` is left
// untouched.
bool DataStore::stampOf(const QByteArray& path, Stamp& stamp)
{
    struct stat st
    {
    };
    if (::stat(path.constData(), &st) != 0)
        return false;
    stamp.inode = static_cast<quint64>(st.st_ino);
    stamp.size = static_cast<qint64>(st.st_size);
    stamp.mtimeNs = static_cast<qint64>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    stamp.ctimeNs = static_cast<qint64>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return true;
}

// Lists the folder, tries to accept what is not cached yet and stores a Scan for scanIsCurrent().
// Accepted versions are not stamped, since they are served from memory whatever becomes of their
// files.
void DataStore::scan(qint64 projectId) const
{
    const qint64 started = wallClockNs();
    auto listing = std::make_shared<Scan>();
    listing->dir = QFile::encodeName(projectDir(projectId));
    // The folder's stamp before the listing: a change during the listing shows next time.
    if (!stampOf(listing->dir, listing->stamp)) {
        // Nothing to list; what was accepted before is still served.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_scans.remove(projectId);
        return;
    }
    // A folder modified 0.4 s before the start is not trusted, so the next latestVersion() scans
    // again; one modified 3 s before is.
    bool trusted = !listing->stamp.modifiedSince(started - kRacyNs);
    for (qint64 version : versionFiles(projectId)) {
        const auto key = qMakePair(projectId, version);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_cache.contains(key))
                continue;
        }
        const QByteArray path = QFile::encodeName(versionFile(projectId, version));
        // Stamped before accept() reads the file, so that a change made while it is being judged
        // shows as a difference at the next check.
        Stamp file;
        const bool stamped = stampOf(path, file);
        if (accept(projectId, version))
            continue;
        bool refused = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            refused = m_refused.contains(key);
        }
        // Not refused either (unreadable, or its publish lock was taken): asked again at
        // the next question.
        if (!stamped || !refused || file.modifiedSince(started - kRacyNs))
            trusted = false;
        listing->unaccepted.append(qMakePair(path, file));
    }
    listing->trusted = trusted;
    // If accept() adopted a version, its lock file changed the folder after the stamp was taken,
    // so the next check finds a difference and scans once more.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_scans.insert(projectId, std::move(listing));
}

// Costs one stat() for the folder and one for each file not accepted: 300 accepted versions and
// one refused file take two calls. False means that a scan is needed, also when there was none
// yet.
bool DataStore::scanIsCurrent(qint64 projectId) const
{
    std::shared_ptr<const Scan> listing;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_scans.constFind(projectId);
        if (it == m_scans.constEnd() || !it.value()->trusted)
            return false;
        listing = it.value();
    }
    Stamp now;
    if (!stampOf(listing->dir, now) || !(now == listing->stamp))
        return false;
    // Editing a file in place leaves the folder's own stamp as it was, so a repaired file would go
    // unnoticed if only the folder were checked.
    for (const auto& file : listing->unaccepted) {
        if (!stampOf(file.first, now) || !(now == file.second))
            return false;
    }
    return true;
}

// Scans on every call, without the shortcut latestVersion() takes, and then answers from the
// accepted versions rather than from the folder.
QList<qint64> DataStore::versions(qint64 projectId) const
{
    scan(projectId);
    QList<qint64> result;
    {
        // Every accepted version, also one whose file went away since.
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_files.constBegin(); it != m_files.constEnd(); ++it) {
            if (it.key().first == projectId)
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

// Looks in memory only: a version that has not been accepted yet gives a default record.
VersionRecord DataStore::record(qint64 projectId, qint64 version) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_files.value(qMakePair(projectId, version)).record;
}

// Empty for a version that was not refused, and also for one accepted since, as accept() then
// removes the refusal.
QString DataStore::refusal(qint64 projectId, qint64 version) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_refused.value(qMakePair(projectId, version)).reason;
}

// Size and modification time are kept with the reason so that accept() can turn the same file away
// without reading it again, until one of them changes.
void DataStore::refuse(qint64 projectId, qint64 version, qint64 size, qint64 modified,
                       const QString& reason) const
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_refused.insert(qMakePair(projectId, version), Refusal{size, modified, reason});
    }
    if (m_log)
        m_log->note(QStringLiteral("version %1 of project %2 refused, not served: %3")
                        .arg(version)
                        .arg(projectId)
                        .arg(reason));
}

// True once the version is in the cache. False has two meanings: refuse() has noted a reason, or
// the file could not be judged now because it did not open or the publish lock was taken. The
// second kind adds no refusal, and scan() uses that to tell them apart.
bool DataStore::accept(qint64 projectId, qint64 version) const
{
    const auto key = qMakePair(projectId, version);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_cache.contains(key))
            return true;
    }
    const QString path = versionFile(projectId, version);
    const QFileInfo info(path);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto refused = m_refused.constFind(key);
        // Refused already and not touched since: logged once is enough.
        if (refused != m_refused.constEnd() && refused->size == info.size() &&
            refused->modified == info.lastModified().toMSecsSinceEpoch())
            return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray source = file.readAll();
    const qint64 modified = info.lastModified().toMSecsSinceEpoch();
    auto config = QSharedPointer<SourceConfig>::create();
    QString error;
    if (!SourceConfig::parse(source, *config, error)) {
        refuse(projectId, version, source.size(), modified,
               QStringLiteral("%1 is not a valid source file: %2").arg(path, error));
        return false;
    }
    const QByteArray digest = VersionRecord::digestOf(source);
    const QString dir = projectDir(projectId);
    VersionManifest manifest;
    if (!manifest.read(dir, error)) {
        refuse(projectId, version, source.size(), modified, error);
        return false;
    }
    if (!manifest.records.contains(version)) {
        // Found without a record: pin it now (under the publish lock, so that a publisher
        // writing its own record is not overwritten).
        QLockFile lock(lockPath(dir));
        if (!lock.tryLock(kAdoptLockMs))
            return false;
        // The first read was made without the lock, and a publisher may have written since.
        // Writing that older copy back would drop the publisher's record.
        if (!manifest.read(dir, error)) {
            refuse(projectId, version, source.size(), modified, error);
            return false;
        }
        if (!manifest.records.contains(version)) {
            VersionRecord adopted;
            adopted.sha256 = digest;
            adopted.adoptedMs = QDateTime::currentMSecsSinceEpoch();
            manifest.records.insert(version, adopted);
            // A failed write does not refuse the version: the adopted record is in the local
            // manifest all the same, so the digest comparison below passes and the version is
            // served.
            if (!manifest.write(dir, error) && m_log)
                m_log->note(QStringLiteral("version %1 of project %2 has no recorded digest and "
                                           "it cannot be recorded (%3); serving it as read now")
                                .arg(version)
                                .arg(projectId)
                                .arg(error));
            else if (m_log)
                m_log->note(QStringLiteral("version %1 of project %2 had no recorded digest; "
                                           "recorded it now (sha256 %3)")
                                .arg(version)
                                .arg(projectId)
                                .arg(QString::fromLatin1(digest)));
        }
    }
    const VersionRecord record = manifest.records.value(version);
    // Catches a file altered between its publishing and its first reading here. A version adopted
    // just above matches by construction.
    if (record.sha256 != digest) {
        refuse(projectId, version, source.size(), modified,
               QStringLiteral("%1 does not match the digest recorded when it was published "
                              "(sha256 %2 recorded, %3 now)")
                   .arg(path, QString::fromLatin1(record.sha256), QString::fromLatin1(digest)));
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Two threads may accept one version at once; the first copy stays.
    if (m_cache.contains(key))
        return true;
    // The maps are updated under one hold of the mutex, so a reader that sees a new latest version
    // also finds its content and record.
    m_cache.insert(key, config);
    m_refused.remove(key);
    qint64& latest = m_latest[projectId];
    // Versions need not be accepted in order, as load() and hasVersion() can ask for a single one:
    // accepting 3 after 7 leaves 7 the latest.
    latest = std::max(latest, version);
    FileRecord& entry = m_files[key];
    entry.size = source.size();
    entry.modified = modified;
    entry.sha256 = digest;
    entry.record = record;
    return true;
}

// Compares the file of each accepted version with what was read at acceptance and logs a deletion
// or a change. Only the log is affected; the cached copy goes on being served.
void DataStore::recordVersions(qint64 projectId)
{
    for (qint64 version : versions(projectId)) {
        const auto key = qMakePair(projectId, version);
        FileRecord record;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            record = m_files.value(key);
        }
        // Each version is reported once, even if its file changes again later.
        if (record.reported)
            continue;
        const QString path = versionFile(projectId, version);
        const QFileInfo info(path);
        QString change;
        if (!info.exists()) {
            // Size and time are the cheap test; only when one differs is the file read. A file
            // that was merely touched has the same digest and is not reported.
            change = QStringLiteral("was deleted");
        } else if (info.size() != record.size ||
                   info.lastModified().toMSecsSinceEpoch() != record.modified) {
            QFile file(path);
            if (file.open(QIODevice::ReadOnly) &&
                VersionRecord::digestOf(file.readAll()) != record.sha256)
                change = QStringLiteral("was changed");
        }
        if (change.isEmpty())
            continue;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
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

// The highest accepted version, or 0 if there is none. With files 1 to 5 of which 5 is refused,
// the answer is 4. Deleting the newest file does not lower it, as accept() only raises the stored
// number.
qint64 DataStore::latestVersion(qint64 projectId) const
{
    if (!scanIsCurrent(projectId))
        scan(projectId);
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_latest.value(projectId, 0);
}

// A version not known yet is tried on the spot, without a listing, so this call may read the file
// and record its digest.
bool DataStore::hasVersion(qint64 projectId, qint64 version) const
{
    if (version <= 0)
        return false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_files.contains(qMakePair(projectId, version)))
            return true;
    }
    return accept(projectId, version);
}

QSharedPointer<const SourceConfig> DataStore::load(qint64 projectId, qint64 version,
                                                   QString* error) const
{
    // The result does not matter here: the cache lookup below finds the version if it was
    // accepted, and otherwise the refusal supplies the error text.
    if (version > 0)
        accept(projectId, version);
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_cache.constFind(qMakePair(projectId, version));
    if (it != m_cache.constEnd())
        return it.value();
    if (error) {
        const QString reason = m_refused.value(qMakePair(projectId, version)).reason;
        *error = reason.isEmpty() ? QStringLiteral("no such version") : reason;
    }
    return {};
}

// Compares the items of a new version with those of the latest accepted one. Without such a
// version there is nothing to lose and the check passes.
bool DataStore::checkNext(qint64 projectId, const SourceConfig& next, bool allowEmpty,
                          QStringList& warnings, QString& error) const
{
    const qint64 latest = latestVersion(projectId);
    if (latest <= 0)
        return true;
    const auto current = load(projectId, latest);
    if (!current)
        return true;
    // Keys of both sections go into one set, so an item that moves from one section to the other
    // counts as kept.
    QSet<QString> kept;
    for (const auto* section : {&next.modules, &next.moduleGroups}) {
        for (auto it = section->begin(); it != section->end(); ++it)
            kept.insert(it.key());
    }
    int total = 0;
    int removed = 0;
    for (const auto* section : {&current->modules, &current->moduleGroups}) {
        for (auto it = section->begin(); it != section->end(); ++it) {
            ++total;
            if (!kept.contains(it.key()))
                ++removed;
        }
    }
    // With 10 items now and none in the new version this is an error. With `allowEmpty` the code
    // goes on and the warning below is given instead.
    if (total > 0 && kept.isEmpty() && !allowEmpty) {
        error = QStringLiteral(
                    "the new version would remove every item of project %1 (%2 in "
                    "version %3); give --allow-empty if that is meant")
                    .arg(projectId)
                    .arg(total)
                    .arg(latest);
        return false;
    }
    // More than half must go before it warns: 5 of 10 gives 10 > 10 and stays quiet, 6 of 10 gives
    // 12 > 10 and warns.
    if (removed * 2 > total)
        warnings.append(QStringLiteral("the new version removes %1 of the %2 items of version %3 "
                                       "of project %4")
                            .arg(removed)
                            .arg(total)
                            .arg(latest)
                            .arg(projectId));
    return true;
}

// Checks the content first, so a source that does not parse or would empty the project leaves no
// trace in the folder. `publish.version` is set only once the file is in place, while warnings may
// be filled in even if a later step fails.
bool DataStore::publish(qint64 projectId, const QByteArray& source, Publish& publish,
                        QString& error)
{
    // Project ids in the data folder are positive, as the clients' project ids are.
    if (projectId <= 0) {
        error = QStringLiteral("project ids are positive integers, not %1").arg(projectId);
        return false;
    }
    SourceConfig parsed;
    if (!SourceConfig::parse(source, parsed, error))
        return false;
    if (!checkNext(projectId, parsed, publish.allowEmpty, publish.warnings, error))
        return false;
    const QString dir = projectDir(projectId);
    // The folder has to exist before the lock is taken, because the lock file lies inside it.
    if (!QDir().mkpath(dir)) {
        error = QStringLiteral("cannot create %1").arg(dir);
        return false;
    }
    QLockFile lock(lockPath(dir));
    if (!lock.tryLock(kPublishLockMs)) {
        error = QStringLiteral("another publisher holds %1").arg(lockPath(dir));
        return false;
    }
    VersionManifest manifest;
    if (!manifest.read(dir, error))
        return false;
    // A number once used is never used again: neither one with a file (also a refused
    // one) nor one that was recorded.
    const QList<qint64> files = versionFiles(projectId);
    // With files 1, 2 and 5 and records up to 6, the files give 6 and the records raise it to 7.
    qint64 next = files.isEmpty() ? 1 : files.last() + 1;
    if (!manifest.records.isEmpty())
        next = qMax(next, manifest.records.lastKey() + 1);
    VersionRecord record;
    record.sha256 = VersionRecord::digestOf(source);
    record.publishedMs = QDateTime::currentMSecsSinceEpoch();
    manifest.records.insert(next, record);
    // The record first: a reader that sees the file also finds its digest.
    if (!manifest.write(dir, error))
        return false;
    // The file appears under its final name only when commit() succeeds, so a reader never meets
    // half a version. If writing fails, the record stays and keeps the number taken; the next
    // publish goes on above it.
    QSaveFile file(versionFile(projectId, next));
    if (!file.open(QIODevice::WriteOnly) || file.write(source) != source.size() || !file.commit()) {
        error = QStringLiteral("cannot write %1: %2").arg(file.fileName(), file.errorString());
        return false;
    }
    publish.version = next;
    // Released before the scan, which may adopt other files under this same lock; while it was
    // held here, accept() would wait out its time and give up.
    lock.unlock();
    // Accepted now, by the publisher, rather than by the next client's question.
    scan(projectId);
    return true;
}

}  // namespace kserver
