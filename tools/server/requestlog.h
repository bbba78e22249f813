// One line per request: time, client address, method, path (never the query: it holds
// skv), status, body bytes, milliseconds. To stderr or a file; thread-safe.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <mutex>

namespace kserver {

class RequestLog
{
public:
    // Empty path: stderr.
    bool open(const QString& path);
    void request(const QString& client, const QString& method, const QString& path, int status,
                 qint64 bytes, double milliseconds);
    void note(const QString& text);

private:
    void write(const QByteArray& line);
    std::mutex m_mutex;
    QFile m_file;
};

}  // namespace kserver
