/*
 * Appends JSON objects to a file, one per line, and reads them back from the end. append() and
 * newest() open the file anew on each call and share one mutex, so a reader in this process does
 * not meet a line another thread is still writing. A missing file reads as an empty log.
 */
#include "console/auditlog.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>

#include <fcntl.h>
#include <unistd.h>

namespace kserver {

AuditLog::AuditLog(const QString& dataDir)
    : m_path(QDir(dataDir).absoluteFilePath(QStringLiteral("audit.log")))
{
}

bool AuditLog::append(QJsonObject entry, QString& error)
{
    if (!entry.contains(QStringLiteral("time")))
        entry.insert(QStringLiteral("time"),
                     QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
    // Compact JSON escapes line breaks inside strings, so the added '\n' is the only one in the
    // line.
    const QByteArray line = QJsonDocument(entry).toJson(QJsonDocument::Compact) + '\n';
    std::lock_guard<std::mutex> lock(m_mutex);
    const int fd = ::open(QFile::encodeName(m_path).constData(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = QStringLiteral("cannot open %1: %2")
                    .arg(m_path, QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    const ssize_t written = ::write(fd, line.constData(), static_cast<size_t>(line.size()));
    const bool ok = written == static_cast<ssize_t>(line.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok)
        error = QStringLiteral("cannot write %1").arg(m_path);
    return ok;
}

QJsonArray AuditLog::newest(int limit) const
{
    QByteArray text;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        QFile file(m_path);
        if (!file.open(QIODevice::ReadOnly))
            return QJsonArray();
        text = file.readAll();
    }
    // Parsed outside the lock, on a private copy. The piece after the last '\n' is empty and does
    // not count towards `limit`.
    const QList<QByteArray> lines = text.split('\n');
    QJsonArray out;
    for (int i = lines.size() - 1; i >= 0 && out.size() < limit; --i) {
        const QJsonDocument doc = QJsonDocument::fromJson(lines.at(i));
        if (doc.isObject())
            out.append(doc.object());
    }
    return out;
}

}  // namespace kserver
