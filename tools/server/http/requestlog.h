// One line per request: time, client address, method, path (never the query: it holds
// skv), status, body bytes, milliseconds, the answer's trace id and, for refusals, the
// reason. To stderr or a file; reopen() starts a new file after log rotation (SIGHUP).
// Each line is written before the answer it belongs to leaves (tests and operators read
// the log right after an answer), in one write() to a file opened for appending.
// Thread-safe.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <mutex>
#include <string>

namespace kserver {

class RequestLog
{
public:
    // Empty path: stderr.
    bool open(const QString& path);
    // Opens the file again under its name (a rotated file stays with its old name).
    bool reopen();
    void request(const QString& client, const QString& method, const QString& path, int status,
                 qint64 bytes, double milliseconds, const QString& traceId = QString(),
                 const QString& reason = QString());
    // The same line from the transport's own strings, without a round trip through QString.
    void request(const std::string& client, const std::string& method, const std::string& path,
                 int status, qint64 bytes, double milliseconds, const std::string& traceId,
                 const QString& reason = QString());
    void note(const QString& text);

private:
    void write(const QByteArray& line);
    std::mutex m_mutex;
    QFile m_file;
    QString m_path;
};

}  // namespace kserver
