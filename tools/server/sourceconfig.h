// One version of a project's configuration in its source form (see README.md):
// modules and module groups by id, each with attrs, value, optional key and optional
// targeting rule, and i18n entries (placeholder -> locale -> text). Parsed and validated
// from the JSON source file; immutable value afterwards, safe to share between threads.
#pragma once

#include <QJsonObject>
#include <QMap>
#include <QString>

namespace kserver {

struct SourceItem
{
    QString attrs;
    QString value;
    bool hasKey = false;
    QString key;
    QJsonObject rule;  // empty: the item applies to every client
};

class SourceConfig
{
public:
    QMap<QString, SourceItem> modules;
    QMap<QString, SourceItem> moduleGroups;
    QMap<QString, QMap<QString, QString>> i18n;  // placeholder -> locale -> text

    // False with a readable reason for anything the documents could not carry faithfully.
    static bool parse(const QByteArray& json, SourceConfig& out, QString& error);
};

}  // namespace kserver
