// One signed statement of the service, as read from its signed bytes: what a payload
// (a full document or a difference with its base) or an ids answer is. The bytes are a
// compact JSON object; 64-bit numbers are decimal texts, times ms since the epoch.
// parse() reads outside input and never throws; any thread.
#pragma once

#include <QByteArray>
#include <QString>

struct KSignedStatement
{
    enum Kind
    {
        Full,
        Diff,
        Ids
    };

    Kind kind = Full;
    qint64 projectId = 0;
    qint64 version = 0;
    qint64 base = 0;     // Diff only
    QByteArray sha256;   // payload: lower-case hex, empty when the statement has none
    qint64 size = -1;    // payload bytes; -1 when absent
    QByteArray filters;  // ids: hex SHA-256 of the filters as the service read them
    QByteArray ids;      // ids: hex SHA-256 of the ids joined by ","
    qint64 signedAtMs = 0;
    qint64 expiresAtMs = 0;  // 0: no expiry

    // False with `error` naming the member at fault when `bytes` is not a statement.
    // A payload statement without digest parses; the check that needs it refuses it.
    static bool parse(const QByteArray& bytes, KSignedStatement& out, QString& error);
};
