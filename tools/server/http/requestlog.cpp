#include "http/requestlog.h"

#include <QDateTime>

#include <cstdio>

namespace kserver {

bool RequestLog::open(const QString& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (path.isEmpty())
        return m_file.open(stderr, QIODevice::WriteOnly | QIODevice::Unbuffered);
    m_path = path;
    m_file.setFileName(path);
    return m_file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered);
}

bool RequestLog::reopen()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_path.isEmpty())
        return true;
    m_file.close();
    m_file.setFileName(m_path);
    return m_file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered);
}

namespace {

// Texts from the network: keep the line a line.
QString printable(QString text)
{
    for (QChar& ch : text) {
        if (ch.unicode() < 0x20 || ch.unicode() == 0x7f)
            ch = QLatin1Char('?');
    }
    return text;
}

}  // namespace

void RequestLog::request(const QString& client, const QString& method, const QString& path,
                         int status, qint64 bytes, double milliseconds, const QString& traceId,
                         const QString& reason)
{
    QString line = QStringLiteral("%1 %2 %3 %4 %5 %6 %7ms %8")
                       .arg(QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs), client,
                            method, printable(path))
                       .arg(status)
                       .arg(bytes)
                       .arg(milliseconds, 0, 'f', 1)
                       .arg(traceId.isEmpty() ? QStringLiteral("-") : printable(traceId));
    if (!reason.isEmpty())
        line += QStringLiteral(" \"%1\"").arg(
            printable(reason).replace(QLatin1Char('"'), QLatin1Char('\'')));
    write((line + QLatin1Char('\n')).toUtf8());
}

void RequestLog::note(const QString& text)
{
    write(QStringLiteral("%1 %2\n")
              .arg(QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs), text)
              .toUtf8());
}

void RequestLog::write(const QByteArray& line)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_file.isOpen())
        m_file.write(line);
}

}  // namespace kserver
