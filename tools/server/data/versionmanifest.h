// The record of a project's published versions, <data>/<project>/versions.json:
//   {"versions": {"3": {"sha256": "<hex>", "published": "2027-01-04T18:02:11.250Z"}, ...}}
// written when a version is published (before its source file) and read when a version is
// first seen, so that a version whose source changed afterwards, also across restarts, is
// recognised and never served. Members of a version's record other than those named here
// are kept as they are when the file is rewritten, so other parts of the service can keep
// more per version. Callers hold the project's publish lock while they change the file.
// Plain value; any thread.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QString>

namespace kserver {

struct VersionRecord
{
    QByteArray sha256;  // lower-case hex of the source file's SHA-256
    // When the version was published (ms since the epoch, UTC); 0 when it was not recorded
    // at publishing: the version was found in the folder and adopted then (adoptedMs).
    qint64 publishedMs = 0;
    qint64 adoptedMs = 0;
    QJsonObject other;  // further members, kept as found

    static QByteArray digestOf(const QByteArray& source);
};

class VersionManifest
{
public:
    static QString path(const QString& projectDir);
    // A missing file reads as no records; false with `error` for a file that is not one.
    bool read(const QString& projectDir, QString& error);
    // Atomically (a temporary file renamed over the old one).
    bool write(const QString& projectDir, QString& error) const;

    QMap<qint64, VersionRecord> records;
};

}  // namespace kserver
