/*
 * Builds each log line in a local buffer and hands it to write(), which puts it out under the
 * mutex. Formatting happens outside the lock, so threads wait for each other only during the
 * write, and lines can land slightly out of time order. Both request() overloads use the same
 * layout; the std::string one works on bytes and passes non-ASCII input to the QString one.
 */
#include "http/requestlog.h"

#include <QDateTime>

#include <cstdio>
#include <ctime>

namespace kserver {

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

bool isAscii(const std::string& text)
{
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    return true;
}

// Applies the rule of printable() byte by byte; request() has checked by then that the text is
// ASCII.
void appendPrintable(QByteArray& out, const std::string& text)
{
    for (const char c : text)
        out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
}

// Fills exactly `width` characters from the right, padding with zeros: 17 with width 3 gives
// "017".
void appendDigits(char* out, int value, int width)
{
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

// Now as "2027-01-04T21:46:08.017Z" (as Qt::ISODateWithMs writes UTC), the calendar part
// worked out once a second per thread.
void appendNow(QByteArray& out)
{
    // One cache per thread, so it needs no lock. The -1 makes the first call fill in the date.
    thread_local time_t second = -1;
    thread_local char text[25] = "0000-00-00T00:00:00.000Z";
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec != second) {
        tm parts{};
        gmtime_r(&now.tv_sec, &parts);
        // The template has only four places for the year. `second` is not updated on this path, so
        // later calls come here again.
        if (parts.tm_year + 1900 > 9999)
            return void(out +=
                        QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toUtf8());
        second = now.tv_sec;
        // Only digits are overwritten; the separators of the template stay in place.
        appendDigits(text, parts.tm_year + 1900, 4);
        appendDigits(text + 5, parts.tm_mon + 1, 2);
        appendDigits(text + 8, parts.tm_mday, 2);
        appendDigits(text + 11, parts.tm_hour, 2);
        appendDigits(text + 14, parts.tm_min, 2);
        appendDigits(text + 17, parts.tm_sec, 2);
    }
    // Written on every call, since the milliseconds change within a cached second: 17345678 ns
    // gives "017".
    appendDigits(text + 20, static_cast<int>(now.tv_nsec / 1000000), 3);
    out.append(text, 24);
}

QByteArray reasonPart(const QString& reason)
{
    if (reason.isEmpty())
        return QByteArray();
    // Double quotes inside become single ones, so the reason stays one quoted field: bad "id" is
    // logged as "bad 'id'".
    return QStringLiteral(" \"%1\"")
        .arg(printable(reason).replace(QLatin1Char('"'), QLatin1Char('\'')))
        .toUtf8();
}

}  // namespace

bool RequestLog::open(const QString& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (path.isEmpty())
        return m_file.open(stderr, QIODevice::WriteOnly | QIODevice::Unbuffered);
    // Kept even if opening fails, so that reopen() can try again. No path is stored for stderr,
    // which is how reopen() knows it has nothing to do.
    m_path = path;
    m_file.setFileName(path);
    return m_file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered);
}

bool RequestLog::reopen()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_path.isEmpty())
        return true;
    // The lock is held from close to open, so a line from another thread waits for the new file.
    // If opening fails, write() drops lines until a later reopen() succeeds.
    m_file.close();
    m_file.setFileName(m_path);
    return m_file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered);
}

void RequestLog::request(const QString& client, const QString& method, const QString& path,
                         int status, qint64 bytes, double milliseconds, const QString& traceId,
                         const QString& reason)
{
    QByteArray line;
    line.reserve(160);
    appendNow(line);
    // Put together piece by piece: a "%1" in a path must stay text.
    const QString rest = QLatin1Char(' ') + client + QLatin1Char(' ') + method + QLatin1Char(' ') +
                         printable(path) + QLatin1Char(' ') + QString::number(status) +
                         QLatin1Char(' ') + QString::number(bytes) + QLatin1Char(' ') +
                         QString::number(milliseconds, 'f', 1) + QStringLiteral("ms ") +
                         (traceId.isEmpty() ? QStringLiteral("-") : printable(traceId));
    line += rest.toUtf8();
    line += reasonPart(reason);
    line += '\n';
    write(line);
}

void RequestLog::request(const std::string& client, const std::string& method,
                         const std::string& path, int status, qint64 bytes, double milliseconds,
                         const std::string& traceId, const QString& reason)
{
    // The conversion reads the bytes as UTF-8 and replaces invalid sequences, so these fields
    // reach the log as valid UTF-8. The QString arguments select the other overload, so this does
    // not recurse.
    if (!isAscii(client) || !isAscii(method) || !isAscii(path) || !isAscii(traceId))
        return request(QString::fromStdString(client), QString::fromStdString(method),
                       QString::fromStdString(path), status, bytes, milliseconds,
                       QString::fromStdString(traceId), reason);
    QByteArray line;
    line.reserve(static_cast<int>(96 + path.size()));
    appendNow(line);
    line += ' ';
    appendPrintable(line, client);
    line += ' ';
    appendPrintable(line, method);
    line += ' ';
    appendPrintable(line, path);
    line += ' ';
    line += QByteArray::number(status);
    line += ' ';
    line += QByteArray::number(bytes);
    line += ' ';
    line += QByteArray::number(milliseconds, 'f', 1);
    line += "ms ";
    if (traceId.empty())
        line += '-';
    else
        appendPrintable(line, traceId);
    line += reasonPart(reason);
    line += '\n';
    write(line);
}

void RequestLog::note(const QString& text)
{
    QByteArray line;
    appendNow(line);
    line += ' ';
    line += text.toUtf8();
    line += '\n';
    write(line);
}

void RequestLog::write(const QByteArray& line)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Before open(), or after a failed one, the line is dropped without an error.
    if (m_file.isOpen())
        m_file.write(line);
}

}  // namespace kserver
