// The announcements of new versions, kept in the data folder so that they outlive the
// process and reach every service instance on the folder: <data>/announcements.log, one
// JSON line per announcement, {"id":<event id>,"pid":<project>,"ver":<version>,"time":"..."},
// in id order. Appends take <data>/.announcements.lock, so that processes sharing the folder
// never give out one id twice; ids are the announcement time in microseconds (at least the
// last id + 1), so they keep growing across restarts. The file is bounded: once it holds
// twice kKept lines it is rewritten atomically with the last kKept lines and the newest
// line of every project. Readers (readNew) follow the file by offset and start afresh when
// it was rewritten. Not thread-safe: one owner (the push hub) calls it under its lock.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace kserver {

struct Announcement
{
    qint64 id = 0;
    qint64 projectId = 0;
    qint64 version = 0;
    qint64 timeMs = 0;
};

class AnnouncementLog
{
public:
    static constexpr int kKept = 1000;

    // `kept`: the bound (kKept; tests take a smaller one).
    explicit AnnouncementLog(const QString& dataDir, int kept = kKept);
    QString path() const { return m_path; }

    // Appends an announcement of `version` unless the log holds one of this or a later
    // version of the project already (then `made.id` stays 0). False with `error` when the
    // log could not be locked or written. `force`: appended even so (an operator's push of
    // the current version again, for hosts that missed it).
    bool announce(qint64 projectId, qint64 version, Announcement& made, QString& error,
                  bool force = false);
    // The announcements appended since the previous call (every kept one at the first),
    // in id order.
    QList<Announcement> readNew();

private:
    static QList<Announcement> parse(const QByteArray& text, int* consumed = nullptr);
    static QByteArray line(const Announcement& a);

    QString m_path;
    QString m_lockPath;
    int m_kept;
    qint64 m_lastId = 0;  // newest id handed out by readNew
    qint64 m_offset = 0;
    quint64 m_inode = 0;
};

}  // namespace kserver
