/*
 * Formats entries as text lines stamped in UTC and writes them to one QFile. A single mutex guards
 * that file in both open and write. Lines are built before the lock is taken, so threads wait only
 * for the writing itself.
 */
#include "requestlog.h"

#include <QDateTime>

#include <cstdio>

namespace kserver {

bool RequestLog::open(const QString& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (path.isEmpty())
        return m_file.open(stderr, QIODevice::WriteOnly | QIODevice::Unbuffered);
    m_file.setFileName(path);
    // Append keeps the lines of earlier runs, and Unbuffered hands each line to the system at
    // once.
    return m_file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered);
}

void RequestLog::request(const QString& client, const QString& method, const QString& path,
                         int status, qint64 bytes, double milliseconds)
{
    // Paths come from the network: keep the line a line.
    QString cleanPath = path;
    for (QChar& ch : cleanPath) {
        // A path holding a line break, such as "/a\nb", is logged as "/a?b".
        if (ch.unicode() < 0x20 || ch.unicode() == 0x7f)
            ch = QLatin1Char('?');
    }
    write(QStringLiteral("%1 %2 %3 %4 %5 %6 %7ms\n")
              .arg(QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs), client, method,
                   cleanPath)
              .arg(status)
              .arg(bytes)
              .arg(milliseconds, 0, 'f', 1)
              .toUtf8());
}

void RequestLog::note(const QString& text)
{
    // Both values go in through one arg call, so a "%1" inside the text stays as it is.
    write(QStringLiteral("%1 %2\n")
              .arg(QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs), text)
              .toUtf8());
}

void RequestLog::write(const QByteArray& line)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Entries that come while no file is open are dropped silently.
    if (m_file.isOpen())
        m_file.write(line);
}

}  // namespace kserver
