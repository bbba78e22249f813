// One line per request: time, client address, method, path (never the query: it holds
// skv), status, body bytes, milliseconds, the answer's trace id and, for refusals, the
// reason. To stderr or a file; reopen() starts a new file after log rotation (SIGHUP).
// Request lines are collected and written together, at the latest kFlushMs after the
// first of them (by a writer thread of the log's own, so a busy server does not pay a
// system call per line); notes are written at once, after the lines before them.
// Thread-safe.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace kserver {

class RequestLog
{
public:
    static constexpr int kFlushMs = 50;

    RequestLog() = default;
    ~RequestLog();
    RequestLog(const RequestLog&) = delete;
    RequestLog& operator=(const RequestLog&) = delete;

    // Empty path: stderr.
    bool open(const QString& path);
    // Opens the file again under its name (a rotated file stays with its old name).
    bool reopen();
    void request(const QString& client, const QString& method, const QString& path, int status,
                 qint64 bytes, double milliseconds, const QString& traceId = QString(),
                 const QString& reason = QString());
    // The same line from the transport's own strings.
    void request(const std::string& client, const std::string& method, const std::string& path,
                 int status, qint64 bytes, double milliseconds, const std::string& traceId,
                 const QString& reason = QString());
    void note(const QString& text);
    // Writes the collected lines now.
    void flush();

private:
    void add(const QByteArray& line);
    // Takes the collected lines and writes them; the caller holds m_fileMutex.
    void writePending();
    void startWriter();
    void runWriter();

    // m_fileMutex before m_mutex. Lines are added under m_mutex alone, so nobody adding a
    // line waits for a write.
    std::mutex m_fileMutex;  // the file, and the order of writes
    QFile m_file;
    QString m_path;
    std::mutex m_mutex;  // the rest
    std::condition_variable m_wake;
    QByteArray m_pending;
    bool m_stopping = false;
    std::thread m_writer;
};

}  // namespace kserver
