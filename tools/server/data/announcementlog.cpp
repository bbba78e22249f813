/*
 * Keeps an append-only log of version announcements in one file that several processes share.
 * announce() reads the whole log under a lock file, decides whether the version is news, then
 * appends a line or rewrites the log shortened. readNew() takes no lock: it remembers the file's
 * inode, its offset and the last id it handed out, and returns what lies beyond them. Both go
 * through parse(), which takes whole lines only and keeps the ids rising.
 */
#include "data/announcementlog.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QSaveFile>

#include <sys/stat.h>

namespace kserver {

namespace {

constexpr int kLockMs = 5000;

// Gives 0 when the open file cannot be examined.
quint64 inodeOf(const QFile& file)
{
    struct stat info
    {
    };
    return ::fstat(file.handle(), &info) == 0 ? static_cast<quint64>(info.st_ino) : 0;
}

}  // namespace

AnnouncementLog::AnnouncementLog(const QString& dataDir, int kept)
    : m_path(QDir(dataDir).absoluteFilePath(QStringLiteral("announcements.log"))),
      m_lockPath(QDir(dataDir).absoluteFilePath(QStringLiteral(".announcements.lock"))),
      m_kept(qMax(1, kept))
{
}

// The numbers are written as strings because a JSON number is commonly held as a double, exact
// only up to 2^53; parse() expects strings too.
QByteArray AnnouncementLog::line(const Announcement& a)
{
    const QJsonObject object{
        {QStringLiteral("id"), QString::number(a.id)},
        {QStringLiteral("pid"), QString::number(a.projectId)},
        {QStringLiteral("ver"), QString::number(a.version)},
        {QStringLiteral("time"),
         QDateTime::fromMSecsSinceEpoch(a.timeMs, Qt::UTC).toString(Qt::ISODateWithMs)}};
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

// `consumed` is the offset just past the last newline, skipped lines included: for "A\nB\nC" it is
// 4, and C is left for a later read.
QList<Announcement> AnnouncementLog::parse(const QByteArray& text, int* consumed)
{
    QList<Announcement> result;
    int start = 0;
    while (true) {
        const int end = text.indexOf('\n', start);
        if (end < 0)
            break;  // a line still being written
        const QJsonObject o = QJsonDocument::fromJson(text.mid(start, end - start)).object();
        start = end + 1;
        Announcement a;
        bool idOk = false, pidOk = false, verOk = false;
        a.id = o.value(QStringLiteral("id")).toString().toLongLong(&idOk);
        a.projectId = o.value(QStringLiteral("pid")).toString().toLongLong(&pidOk);
        a.version = o.value(QStringLiteral("ver")).toString().toLongLong(&verOk);
        a.timeMs =
            QDateTime::fromString(o.value(QStringLiteral("time")).toString(), Qt::ISODateWithMs)
                .toMSecsSinceEpoch();
        // A damaged line is skipped: the next announcement of its project says more.
        if (idOk && pidOk && verOk && a.id > 0 && a.version > 0 &&
            (result.isEmpty() || a.id > result.last().id))
            result.append(a);
    }
    if (consumed)
        *consumed = start;
    return result;
}

bool AnnouncementLog::announce(qint64 projectId, qint64 version, Announcement& made, QString& error,
                               bool force)
{
    made = Announcement{};
    QLockFile lock(m_lockPath);
    if (!lock.tryLock(kLockMs)) {
        error = QStringLiteral("cannot lock %1").arg(m_lockPath);
        return false;
    }
    // A missing file counts as an empty log, so the first announcement creates it.
    QFile file(m_path);
    QByteArray text;
    if (file.exists()) {
        if (!file.open(QIODevice::ReadOnly)) {
            error = QStringLiteral("cannot read %1: %2").arg(m_path, file.errorString());
            return false;
        }
        text = file.readAll();
        file.close();
    }
    int consumed = 0;
    QList<Announcement> all = parse(text, &consumed);
    qint64 lastId = 0;
    for (const Announcement& a : all) {
        // Success without an entry: `made` keeps id 0, which tells the caller that nothing was
        // appended.
        if (!force && a.projectId == projectId && a.version >= version)
            return true;
        lastId = a.id;
    }
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // The time in milliseconds times 1000 leaves room for ids within one millisecond. At time
    // 1700000000000 the id is 1700000000000000; a second announcement in that millisecond gets
    // 1700000000000001. A clock set back also continues from the last id.
    made = Announcement{qMax(lastId + 1, now * 1000), projectId, version, now};
    all.append(made);
    if (all.size() >= 2 * m_kept) {
        // Keep the last m_kept and every project's newest announcement.
        QHash<qint64, qint64> newest;
        // The entries are in id order, so a later insert replaces an earlier one and the newest id
        // of each project remains.
        for (const Announcement& a : all)
            newest.insert(a.projectId, a.id);
        QByteArray kept;
        for (int i = 0; i < all.size(); ++i) {
            if (i >= all.size() - m_kept || newest.value(all.at(i).projectId) == all.at(i).id)
                kept += line(all.at(i));
        }
        // The new file replaces the old one by a rename, so readers see either the old log or the
        // new one, and the changed inode sends readNew() back to the start.
        QSaveFile save(m_path);
        if (!save.open(QIODevice::WriteOnly) || save.write(kept) != kept.size() || !save.commit()) {
            error = QStringLiteral("cannot write %1: %2").arg(m_path, save.errorString());
            made = Announcement{};
            return false;
        }
        return true;
    }
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        error = QStringLiteral("cannot write %1: %2").arg(m_path, file.errorString());
        made = Announcement{};
        return false;
    }
    // A line cut short by a crash would join the next one: start on a line of its own.
    const QByteArray entry =
        (consumed < text.size() ? QByteArray("\n") : QByteArray()) + line(made);
    // `made` is cleared on failure, so a caller never holds an id that the log did not take.
    if (file.write(entry) != entry.size() || !file.flush()) {
        error = QStringLiteral("cannot write %1: %2").arg(m_path, file.errorString());
        made = Announcement{};
        return false;
    }
    return true;
}

QList<Announcement> AnnouncementLog::readNew()
{
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const quint64 inode = inodeOf(file);
    // A smaller size also counts as a rewrite, in case the inode number is the same as before.
    if (inode != m_inode || file.size() < m_offset) {
        m_inode = inode;
        m_offset = 0;  // rewritten: read it all, the ids say what is new
    }
    if (file.size() == m_offset || !file.seek(m_offset))
        return {};
    int consumed = 0;
    const QList<Announcement> entries = parse(file.readAll(), &consumed);
    // Only whole lines move the offset on; a line cut off at the end is read again once it is
    // complete.
    m_offset += consumed;
    QList<Announcement> fresh;
    for (const Announcement& a : entries) {
        // After a rewrite the kept lines are parsed again, and this test drops those already
        // handed out.
        if (a.id > m_lastId) {
            fresh.append(a);
            m_lastId = a.id;
        }
    }
    return fresh;
}

}  // namespace kserver
