#include "data/versionmanifest.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QSaveFile>

namespace kserver {

namespace {

QString isoTime(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
}

qint64 timeOf(const QJsonValue& value)
{
    const QDateTime time = QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
    return time.isValid() ? time.toMSecsSinceEpoch() : 0;
}

}  // namespace

QByteArray VersionRecord::digestOf(const QByteArray& source)
{
    return QCryptographicHash::hash(source, QCryptographicHash::Sha256).toHex();
}

QString VersionManifest::path(const QString& projectDir)
{
    return projectDir + QStringLiteral("/versions.json");
}

bool VersionManifest::read(const QString& projectDir, QString& error)
{
    records.clear();
    QFile file(path(projectDir));
    if (!file.exists())
        return true;
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read %1: %2").arg(file.fileName(), file.errorString());
        return false;
    }
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
    const QJsonValue versions = doc.object().value(QStringLiteral("versions"));
    if (!doc.isObject() || !versions.isObject()) {
        error = QStringLiteral("%1 is not a record of versions").arg(file.fileName());
        return false;
    }
    const QJsonObject all = versions.toObject();
    for (auto it = all.begin(); it != all.end(); ++it) {
        bool ok = false;
        const qint64 version = it.key().toLongLong(&ok);
        QJsonObject object = it.value().toObject();
        VersionRecord record;
        record.sha256 = object.take(QStringLiteral("sha256")).toString().toLatin1();
        record.publishedMs = timeOf(object.take(QStringLiteral("published")));
        record.adoptedMs = timeOf(object.take(QStringLiteral("adopted")));
        record.other = object;
        if (!ok || version <= 0 || record.sha256.size() != 64) {
            error = QStringLiteral("%1: the record of version \"%2\" is damaged")
                        .arg(file.fileName(), it.key());
            return false;
        }
        records.insert(version, record);
    }
    return true;
}

bool VersionManifest::write(const QString& projectDir, QString& error) const
{
    QJsonObject versions;
    for (auto it = records.begin(); it != records.end(); ++it) {
        QJsonObject object = it->other;
        object.insert(QStringLiteral("sha256"), QString::fromLatin1(it->sha256));
        if (it->publishedMs > 0)
            object.insert(QStringLiteral("published"), isoTime(it->publishedMs));
        if (it->adoptedMs > 0)
            object.insert(QStringLiteral("adopted"), isoTime(it->adoptedMs));
        versions.insert(QString::number(it.key()), object);
    }
    const QByteArray text =
        QJsonDocument(QJsonObject{{QStringLiteral("versions"), versions}}).toJson();
    QSaveFile file(path(projectDir));
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit()) {
        error = QStringLiteral("cannot write %1: %2").arg(file.fileName(), file.errorString());
        return false;
    }
    return true;
}

}  // namespace kserver
