#include "datastore.h"

#include "sourceconfig.h"

#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QRegularExpression>
#include <QSaveFile>

#include <algorithm>

namespace kserver {

DataStore::DataStore(const QString& dataDir) : m_dir(QDir(dataDir).absolutePath()) {}

bool DataStore::parseProjectId(const QString& text, qint64& id)
{
    static const QRegularExpression pattern(QStringLiteral("^-?[0-9]{1,19}$"));
    if (!pattern.match(text).hasMatch())
        return false;
    bool ok = false;
    id = text.toLongLong(&ok);
    return ok;
}

QString DataStore::projectDir(qint64 projectId) const
{
    return m_dir + QLatin1Char('/') + QString::number(projectId);
}

QList<qint64> DataStore::projects() const
{
    QList<qint64> ids;
    const QStringList entries = QDir(m_dir).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& name : entries) {
        qint64 id = 0;
        if (parseProjectId(name, id) && QString::number(id) == name)
            ids.append(id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

bool DataStore::hasProject(qint64 projectId) const
{
    return QDir(projectDir(projectId)).exists();
}

QList<qint64> DataStore::versions(qint64 projectId) const
{
    static const QRegularExpression pattern(QStringLiteral("^([1-9][0-9]{0,17})\\.json$"));
    QList<qint64> result;
    const QStringList files =
        QDir(projectDir(projectId)).entryList({QStringLiteral("*.json")}, QDir::Files);
    for (const QString& file : files) {
        const auto match = pattern.match(file);
        if (match.hasMatch())
            result.append(match.captured(1).toLongLong());
    }
    std::sort(result.begin(), result.end());
    return result;
}

qint64 DataStore::latestVersion(qint64 projectId) const
{
    const QList<qint64> all = versions(projectId);
    return all.isEmpty() ? 0 : all.last();
}

bool DataStore::hasVersion(qint64 projectId, qint64 version) const
{
    return version > 0 &&
           QFile::exists(projectDir(projectId) + QStringLiteral("/%1.json").arg(version));
}

QSharedPointer<const SourceConfig> DataStore::load(qint64 projectId, qint64 version,
                                                   QString* error) const
{
    const auto key = qMakePair(projectId, version);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_cache.constFind(key);
        if (it != m_cache.constEnd())
            return it.value();
    }
    if (version <= 0) {
        if (error)
            *error = QStringLiteral("no such version");
        return {};
    }
    QFile file(projectDir(projectId) + QStringLiteral("/%1.json").arg(version));
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("no such version");
        return {};
    }
    auto config = QSharedPointer<SourceConfig>::create();
    QString parseError;
    if (!SourceConfig::parse(file.readAll(), *config, parseError)) {
        if (error)
            *error = QStringLiteral("%1: %2").arg(file.fileName(), parseError);
        return {};
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cache.insert(key, config);
    return config;
}

bool DataStore::publish(qint64 projectId, const QByteArray& source, qint64& newVersion,
                        QString& error)
{
    SourceConfig parsed;
    if (!SourceConfig::parse(source, parsed, error))
        return false;
    const QString dir = projectDir(projectId);
    if (!QDir().mkpath(dir)) {
        error = QStringLiteral("cannot create %1").arg(dir);
        return false;
    }
    QLockFile lock(dir + QStringLiteral("/.publish.lock"));
    if (!lock.tryLock(10000)) {
        error = QStringLiteral("another publisher holds %1/.publish.lock").arg(dir);
        return false;
    }
    const qint64 next = latestVersion(projectId) + 1;
    QSaveFile file(dir + QStringLiteral("/%1.json").arg(next));
    if (!file.open(QIODevice::WriteOnly) || file.write(source) != source.size() || !file.commit()) {
        error = QStringLiteral("cannot write %1: %2").arg(file.fileName(), file.errorString());
        return false;
    }
    newVersion = next;
    return true;
}

}  // namespace kserver
