#include "statementsigner.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

namespace kserver {

bool StatementSigner::load(const QStringList& keyFiles, QString& error)
{
    QList<SigningKey> keys;
    for (const QString& file : keyFiles) {
        SigningKey key;
        if (!SigningKey::load(file, key, error))
            return false;
        keys.append(key);
    }
    m_keys = keys;
    return true;
}

QStringList StatementSigner::keyIds() const
{
    QStringList ids;
    for (const SigningKey& key : m_keys)
        ids.append(key.id());
    return ids;
}

QByteArray StatementSigner::sha256Hex(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

QByteArray StatementSigner::idsDigest(const QList<qint64>& ids)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (int i = 0; i < ids.size(); ++i) {
        if (i > 0)
            hash.addData(QByteArrayLiteral(","));
        hash.addData(QByteArray::number(ids.at(i)));
    }
    return hash.result().toHex();
}

qint64 StatementSigner::now() const
{
    return m_fixedTime > 0 ? m_fixedTime : QDateTime::currentMSecsSinceEpoch();
}

qint64 StatementSigner::expiresAt(qint64 signedAt) const
{
    return m_validitySeconds > 0 ? signedAt + m_validitySeconds * 1000 : 0;
}

QJsonArray StatementSigner::sign(const QByteArray& statement) const
{
    QJsonArray envelopes;
    const QString text = QString::fromLatin1(statement.toBase64());
    for (const SigningKey& key : m_keys) {
        envelopes.append(QJsonObject{
            {QStringLiteral("key"), key.id()},
            {QStringLiteral("statement"), text},
            {QStringLiteral("signature"), QString::fromLatin1(key.sign(statement).toBase64())}});
    }
    return envelopes;
}

QJsonArray StatementSigner::payloadStatements(qint64 projectId, qint64 version, qint64 base,
                                              const QByteArray& body) const
{
    if (m_keys.isEmpty())
        return QJsonArray();
    const QString cacheKey = QStringLiteral("%1/%2/%3").arg(projectId).arg(base).arg(version);
    const QByteArray etag = QCryptographicHash::hash(body, QCryptographicHash::Md5);
    const qint64 time = now();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_cache.constFind(cacheKey);
        if (it != m_cache.constEnd() && it->etag == etag &&
            (m_validitySeconds <= 0 || time - it->signedAt < m_validitySeconds * 500))
            return it->envelopes;
    }
    QJsonObject statement{
        {QStringLiteral("kind"), base > 0 ? QStringLiteral("diff") : QStringLiteral("full")},
        {QStringLiteral("project"), QString::number(projectId)},
        {QStringLiteral("ver"), QString::number(version)},
        {QStringLiteral("sha256"), QString::fromLatin1(sha256Hex(body))},
        {QStringLiteral("size"), static_cast<double>(body.size())},
        {QStringLiteral("signed"), static_cast<double>(time)},
        {QStringLiteral("expires"), static_cast<double>(expiresAt(time))}};
    if (base > 0)
        statement.insert(QStringLiteral("base"), QString::number(base));
    const QJsonArray envelopes = sign(QJsonDocument(statement).toJson(QJsonDocument::Compact));
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cache.insert(cacheKey, Cached{etag, time, envelopes});
    return envelopes;
}

QJsonArray StatementSigner::idsStatements(qint64 projectId, qint64 version,
                                          const QByteArray& filtersJson,
                                          const QList<qint64>& ids) const
{
    if (m_keys.isEmpty())
        return QJsonArray();
    const qint64 time = now();
    const QJsonObject statement{
        {QStringLiteral("kind"), QStringLiteral("ids")},
        {QStringLiteral("project"), QString::number(projectId)},
        {QStringLiteral("ver"), QString::number(version)},
        {QStringLiteral("filters"), QString::fromLatin1(sha256Hex(filtersJson))},
        {QStringLiteral("ids"), QString::fromLatin1(idsDigest(ids))},
        {QStringLiteral("signed"), static_cast<double>(time)},
        {QStringLiteral("expires"), static_cast<double>(expiresAt(time))}};
    return sign(QJsonDocument(statement).toJson(QJsonDocument::Compact));
}

}  // namespace kserver
