// One version of a project's configuration in its source form (see README.md):
// modules and module groups by id, each with attrs, value, optional key and optional
// targeting rule, and i18n entries (placeholder -> locale -> text). Parsed and validated
// from the JSON source file; immutable value afterwards, safe to share between threads.
#pragma once

#include <QJsonObject>
#include <QMap>
#include <QString>

#include <vector>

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

    // Every item of both sections as (numeric id, rule), sorted by id; filled by parse().
    // Answering an ids request walks this instead of the two maps and sorting each time.
    struct Target
    {
        qint64 id = 0;
        QJsonObject rule;
    };
    std::vector<Target> targets;

    // False with a readable reason for anything the documents could not carry faithfully.
    static bool parse(const QByteArray& json, SourceConfig& out, QString& error);
};

}  // namespace kserver
