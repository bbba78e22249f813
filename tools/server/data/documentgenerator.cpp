/*
 * Assembles the modules, module groups and translations of a configuration into one JSON document,
 * together with totals computed from that same configuration. fullDocument() drives the rest,
 * building each item through itemObject() and each total through the measuring functions.
 * DiffGenerator calls those functions too, so changing a digest or byte rule here alters both
 * kinds of document at once.
 */
#include "data/documentgenerator.h"

#include "data/sourceconfig.h"

#include <QCryptographicHash>
#include <QJsonDocument>

namespace kserver {

// The id is part of the hashed text, so two items with equal attrs and value still get different
// digests.
QString DocumentGenerator::itemDigest(const QString& id, const QString& attrs, const QString& value)
{
    QJsonObject inner;
    inner.insert(QStringLiteral("attrs"), attrs);
    inner.insert(QStringLiteral("value"), value);
    QJsonObject outer;
    outer.insert(id, inner);
    const QByteArray hex =
        QCryptographicHash::hash(QJsonDocument(outer).toJson(QJsonDocument::Compact),
                                 QCryptographicHash::Md5)
            .toHex();
    return QString::fromLatin1(hex.mid(8, 16));
}

qint64 DocumentGenerator::itemBytes(const SourceItem& item)
{
    // QString::size() counts UTF-16 units, hence the conversion: attrs "{}", value "é" and key "k"
    // make 2 + 2 + 1 = 5 bytes.
    qint64 bytes = item.attrs.toUtf8().size() + item.value.toUtf8().size();
    if (item.hasKey)
        bytes += item.key.toUtf8().size();
    return bytes;
}

// Item ids are not part of this sum, nor are translations, which i18nBytes() measures separately.
qint64 DocumentGenerator::configBytes(const SourceConfig& config)
{
    qint64 total = 0;
    for (const SourceItem& item : config.moduleGroups)
        total += itemBytes(item);
    for (const SourceItem& item : config.modules)
        total += itemBytes(item);
    return total;
}

QJsonArray DocumentGenerator::i18nArray(const SourceConfig& config)
{
    QJsonArray array;
    for (auto it = config.i18n.begin(); it != config.i18n.end(); ++it) {
        QJsonObject translation;
        for (auto t = it->begin(); t != it->end(); ++t)
            translation.insert(t.key(), t.value());
        QJsonObject entry;
        entry.insert(QStringLiteral("placeholder"), it.key());
        entry.insert(QStringLiteral("translation"), translation);
        array.append(entry);
    }
    return array;
}

qint64 DocumentGenerator::i18nBytes(const SourceConfig& config)
{
    // An empty array would otherwise be written as "[]" and measure 2. A single placeholder "hi"
    // with en "Hi" measures 48, since brackets, quotes and member names count.
    if (config.i18n.isEmpty())
        return 0;
    return QJsonDocument(i18nArray(config)).toJson(QJsonDocument::Compact).size();
}

qint64 DocumentGenerator::i18nCount(const SourceConfig& config)
{
    // Two placeholders with 3 and 1 locales give 4.
    qint64 count = 0;
    for (const auto& locales : config.i18n)
        count += locales.size();
    return count;
}

QJsonObject DocumentGenerator::itemObject(const QString& id, const SourceItem& item)
{
    QJsonObject object;
    object.insert(QStringLiteral("attrs"), item.attrs);
    object.insert(QStringLiteral("value"), item.value);
    object.insert(QStringLiteral("md5"), itemDigest(id, item.attrs, item.value));
    if (item.hasKey)
        object.insert(QStringLiteral("key"), item.key);
    return object;
}

QJsonObject DocumentGenerator::fullDocument(const SourceConfig& config)
{
    QJsonObject modules;
    for (auto it = config.modules.begin(); it != config.modules.end(); ++it)
        modules.insert(it.key(), itemObject(it.key(), it.value()));
    QJsonObject groups;
    for (auto it = config.moduleGroups.begin(); it != config.moduleGroups.end(); ++it)
        groups.insert(it.key(), itemObject(it.key(), it.value()));

    QJsonObject verification;
    verification.insert(QStringLiteral("m_count"), config.modules.size());
    verification.insert(QStringLiteral("mg_count"), config.moduleGroups.size());
    // A double holds whole numbers exactly up to 2^53, far above these sizes.
    verification.insert(QStringLiteral("total_bytes"), static_cast<double>(configBytes(config)));
    verification.insert(QStringLiteral("i18n_count"), static_cast<double>(i18nCount(config)));
    verification.insert(QStringLiteral("i18n_total_bytes"), static_cast<double>(i18nBytes(config)));

    QJsonObject doc;
    doc.insert(QStringLiteral("verification"), verification);
    doc.insert(QStringLiteral("modules"), modules);
    doc.insert(QStringLiteral("module_groups"), groups);
    doc.insert(QStringLiteral("i18n"), i18nArray(config));
    return doc;
}

}  // namespace kserver
