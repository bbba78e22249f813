// What the operators did, kept in the data folder: <data>/audit.log, one JSON object per
// line ({"time":..., "operator":..., "action":"publish"|"rollback"|"push", "project":...,
// "ver":..., "sha256":...}), only ever appended to (O_APPEND, one write per line, so lines
// of several servers on one folder never mix). Thread-safe.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <mutex>

namespace kserver {

class AuditLog
{
public:
    explicit AuditLog(const QString& dataDir);
    QString path() const { return m_path; }

    // Stamps `entry` with "time" (UTC, ms) unless it has one and appends it.
    bool append(QJsonObject entry, QString& error);
    // The newest `limit` entries, newest first; lines that do not parse are skipped.
    QJsonArray newest(int limit) const;

private:
    QString m_path;
    mutable std::mutex m_mutex;
};

}  // namespace kserver
