#include "http/requestlog.h"

#include <QDateTime>

#include <chrono>
#include <cstdio>
#include <ctime>

namespace kserver {

namespace {

// Collected lines beyond this wake the writer; beyond kMaxPending the adder writes them
// itself (the file cannot keep up).
constexpr int kWakeAt = 64 * 1024;
constexpr int kMaxPending = 1024 * 1024;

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

void appendPrintable(QByteArray& out, const std::string& text)
{
    for (const char c : text)
        out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
}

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
    thread_local time_t second = -1;
    thread_local char text[25] = "0000-00-00T00:00:00.000Z";
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec != second) {
        tm parts{};
        gmtime_r(&now.tv_sec, &parts);
        if (parts.tm_year + 1900 > 9999)
            return void(out +=
                        QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toUtf8());
        second = now.tv_sec;
        appendDigits(text, parts.tm_year + 1900, 4);
        appendDigits(text + 5, parts.tm_mon + 1, 2);
        appendDigits(text + 8, parts.tm_mday, 2);
        appendDigits(text + 11, parts.tm_hour, 2);
        appendDigits(text + 14, parts.tm_min, 2);
        appendDigits(text + 17, parts.tm_sec, 2);
    }
    appendDigits(text + 20, static_cast<int>(now.tv_nsec / 1000000), 3);
    out.append(text, 24);
}

QByteArray reasonPart(const QString& reason)
{
    if (reason.isEmpty())
        return QByteArray();
    return QStringLiteral(" \"%1\"")
        .arg(printable(reason).replace(QLatin1Char('"'), QLatin1Char('\'')))
        .toUtf8();
}

}  // namespace

RequestLog::~RequestLog()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_writer.joinable())
        m_writer.join();
    std::lock_guard<std::mutex> lock(m_fileMutex);
    writePending();
}

bool RequestLog::open(const QString& path)
{
    startWriter();
    std::lock_guard<std::mutex> lock(m_fileMutex);
    writePending();
    if (path.isEmpty())
        return m_file.open(stderr, QIODevice::WriteOnly | QIODevice::Unbuffered);
    m_path = path;
    m_file.setFileName(path);
    return m_file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered);
}

bool RequestLog::reopen()
{
    std::lock_guard<std::mutex> lock(m_fileMutex);
    if (m_path.isEmpty())
        return true;
    // What was logged before the rotation belongs to the rotated file.
    writePending();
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
    add(line);
}

void RequestLog::request(const std::string& client, const std::string& method,
                         const std::string& path, int status, qint64 bytes, double milliseconds,
                         const std::string& traceId, const QString& reason)
{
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
    add(line);
}

void RequestLog::note(const QString& text)
{
    QByteArray line;
    appendNow(line);
    line += ' ';
    line += text.toUtf8();
    line += '\n';
    std::lock_guard<std::mutex> fileLock(m_fileMutex);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pending += line;
    }
    writePending();
}

void RequestLog::flush()
{
    std::lock_guard<std::mutex> lock(m_fileMutex);
    writePending();
}

void RequestLog::add(const QByteArray& line)
{
    bool wake = false;
    bool full = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const int before = m_pending.size();
        m_pending += line;
        // One wake-up per batch, not per line.
        wake = before == 0 || (before < kWakeAt && m_pending.size() >= kWakeAt);
        full = m_pending.size() >= kMaxPending || !m_writer.joinable();
    }
    if (full) {
        std::lock_guard<std::mutex> lock(m_fileMutex);
        writePending();
    } else if (wake) {
        m_wake.notify_one();
    }
}

void RequestLog::writePending()
{
    QByteArray text;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_pending.isEmpty())
            return;
        text.swap(m_pending);
        m_pending.reserve(text.capacity());
    }
    if (m_file.isOpen())
        m_file.write(text);
}

void RequestLog::startWriter()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_writer.joinable())
        return;
    m_writer = std::thread([this] { runWriter(); });
}

void RequestLog::runWriter()
{
    while (true) {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_pending.isEmpty(); });
            if (m_stopping)
                return;
            // Lines that come meanwhile go out with the first, unless there are many.
            m_wake.wait_for(lock, std::chrono::milliseconds(kFlushMs),
                            [this] { return m_stopping || m_pending.size() >= kWakeAt; });
        }
        std::lock_guard<std::mutex> lock(m_fileMutex);
        writePending();
    }
}

}  // namespace kserver
