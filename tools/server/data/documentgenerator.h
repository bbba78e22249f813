// Builds the full configuration document of one version, with its verification block,
// and the measures (bytes, counts, digests) the difference generator shares with it.
// Pure functions, any thread.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

namespace kserver {

class SourceConfig;
struct SourceItem;

class DocumentGenerator
{
public:
    static QJsonObject fullDocument(const SourceConfig& config);

    // 16 hex digits: positions 8..23 of the MD5 of {"<id>":{"attrs":..,"value":..}} in
    // compact JSON with sorted members.
    static QString itemDigest(const QString& id, const QString& attrs, const QString& value);
    // UTF-8 bytes of attrs + value + key (when the item has one).
    static qint64 itemBytes(const SourceItem& item);
    static qint64 configBytes(const SourceConfig& config);
    // The "i18n" array exactly as the full document carries it (placeholders ascending).
    static QJsonArray i18nArray(const SourceConfig& config);
    // Compact JSON length of that array; 0 for no translations, since an empty array
    // is never measured by the client.
    static qint64 i18nBytes(const SourceConfig& config);
    // Placeholder-locale pairs.
    static qint64 i18nCount(const SourceConfig& config);
    // The item object of a full document / an "added" entry.
    static QJsonObject itemObject(const QString& id, const SourceItem& item);
};

}  // namespace kserver
