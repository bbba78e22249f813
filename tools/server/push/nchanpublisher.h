// Carries the data folder's announcements to nginx's pub/sub module (nchan), for the
// deployment where nginx nodes hold the push streams: each announcement is POSTed to a
// publisher location, <url>/<project id>, whose channel keeps the project's newest
// message (what a new stream gets first) in the module's storage (Redis, shared by the
// nodes). Instances sharing the data folder take turns under a lock file, and a cursor
// file records the id of the last announcement the module accepted, so each one is
// published once whichever instance sees it first, and one that could not be published
// (nginx or Redis away) is tried again until it is. The URLs are alternatives (nodes of
// one Redis): the first that accepts a message takes it.
// Threads: start() and stop() from the owner's thread; the work runs on a thread of its
// own. publishPending() may be called directly when no thread runs.
#pragma once

#include <QString>
#include <QStringList>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace kserver {

class NchanPublisher
{
public:
    NchanPublisher(const QString& dataDir, const QStringList& urls);
    ~NchanPublisher();
    NchanPublisher(const NchanPublisher&) = delete;
    NchanPublisher& operator=(const NchanPublisher&) = delete;

    // A URL the publisher can post to: http://host[:port]/path.
    static bool isPublisherUrl(const QString& url);

    // Where a failed round and the recovery after it are told (the request log); set before
    // start().
    void setNote(std::function<void(const QString&)> note) { m_note = std::move(note); }

    // Publishes what is pending now and then whenever the announcement log changes
    // (checked every `pollMs`); a failed round is tried again after a second.
    void start(int pollMs);
    void stop();

    // One round: every announcement after the cursor, the newest of each project, in id
    // order. Answers how many were published, 0 also when another instance holds the
    // turn, -1 with `error` when one could not be published (the cursor stays before it).
    int publishPending(QString& error);

private:
    void run(int pollMs);
    bool post(qint64 projectId, const QByteArray& body, QString& error) const;
    qint64 readCursor() const;
    bool writeCursor(qint64 id, QString& error) const;

    QString m_dataDir;
    QStringList m_urls;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::thread m_thread;
    std::function<void(const QString&)> m_note;
};

}  // namespace kserver
