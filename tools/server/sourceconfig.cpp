/*
 * Turns the JSON source of one configuration version into a SourceConfig, or refuses it with a
 * message naming the place at fault. Both item sections go through the same helper, then come the
 * checks that span the two sections, then the translations. Last, the items are flattened into one
 * list sorted by number, which Targeting::matchingIds() walks. All this happens on a local object
 * that is assigned to the result at the end, so a refused source leaves the caller's object as it
 * was.
 */
#include "sourceconfig.h"

#include "targeting.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>

namespace kserver {

namespace {

// attrs and value are opaque texts for the client; the source may also give JSON
// objects or arrays for readability, which are sent as their compact text.
bool readText(const QJsonObject& object, const QString& member, QString& out)
{
    // Absent and null both give an empty text. An object or array is written out anew, so the
    // source's spacing is lost: { "a" : 1 } becomes {"a":1}. A number or boolean falls through to
    // false, which the caller reports.
    const QJsonValue v = object.value(member);
    if (v.isUndefined() || v.isNull()) {
        out.clear();
        return true;
    }
    if (v.isString()) {
        out = v.toString();
        return true;
    }
    if (v.isObject()) {
        out = QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
        return true;
    }
    if (v.isArray()) {
        out = QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
        return true;
    }
    return false;
}

bool parseItems(const QJsonValue& section, const QString& name, QMap<QString, SourceItem>& out,
                QString& error)
{
    if (section.isUndefined())
        return true;
    if (!section.isObject()) {
        error = QStringLiteral("\"%1\" must be an object").arg(name);
        return false;
    }
    // At most 18 digits, so the later toLongLong() cannot overflow: 999999999999999999 is below
    // the 64-bit limit of about 9.22e18. Refusing a leading zero keeps "7" and "07" from being two
    // map keys for one number.
    static const QRegularExpression idPattern(QStringLiteral("^[1-9][0-9]{0,17}$"));
    const QJsonObject object = section.toObject();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!idPattern.match(it.key()).hasMatch()) {
            error = QStringLiteral("%1: id \"%2\" is not a positive decimal number")
                        .arg(name, it.key());
            return false;
        }
        if (!it.value().isObject()) {
            error = QStringLiteral("%1/%2: item must be an object").arg(name, it.key());
            return false;
        }
        const QJsonObject itemObject = it.value().toObject();
        SourceItem item;
        if (!readText(itemObject, QStringLiteral("attrs"), item.attrs) ||
            !readText(itemObject, QStringLiteral("value"), item.value)) {
            error = QStringLiteral("%1/%2: attrs and value must be strings, objects or arrays")
                        .arg(name, it.key());
            return false;
        }
        const QJsonValue key = itemObject.value(QStringLiteral("key"));
        if (!key.isUndefined() && !key.isNull()) {
            if (!key.isString() || key.toString().isEmpty()) {
                error = QStringLiteral("%1/%2: key must be a non-empty string").arg(name, it.key());
                return false;
            }
            item.hasKey = true;
            item.key = key.toString();
        }
        const QJsonValue rule = itemObject.value(QStringLiteral("target"));
        // Without a target, or with null, the rule stays empty and matches every client; {} passes
        // validate() and has the same effect.
        if (!rule.isUndefined() && !rule.isNull()) {
            if (!Targeting::validate(rule, error)) {
                // The reason set by validate() becomes the end of the message. The three-argument
                // arg() fills all places in one pass, so a %1 inside the reason is not replaced
                // again.
                error = QStringLiteral("%1/%2: target: %3").arg(name, it.key(), error);
                return false;
            }
            item.rule = rule.toObject();
        }
        out.insert(it.key(), item);
    }
    return true;
}

}  // namespace

bool SourceConfig::parse(const QByteArray& json, SourceConfig& out, QString& error)
{
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
        if (parseError.error != QJsonParseError::NoError) {
            // Line and column (from 1) of the offset the parser stopped at.
            const int offset = qBound(0, parseError.offset, json.size());
            const QByteArray before = json.left(offset);
            const int line = before.count('\n') + 1;
            const int column = offset - (before.lastIndexOf('\n') + 1) + 1;
            error = QStringLiteral("line %1, column %2: %3")
                        .arg(line)
                        .arg(column)
                        .arg(parseError.errorString());
        } else {
            error = QStringLiteral("not a JSON object");
        }
        return false;
    }
    const QJsonObject root = doc.object();
    SourceConfig config;
    if (!parseItems(root.value(QStringLiteral("modules")), QStringLiteral("modules"),
                    config.modules, error) ||
        !parseItems(root.value(QStringLiteral("module_groups")), QStringLiteral("module_groups"),
                    config.moduleGroups, error))
        return false;

    // The client keeps ids and keys in one namespace across both sections.
    QSet<QString> keys;
    // Ids are unique within one map, so a clash can only be between the two, and testing for it in
    // the modules pass is enough. Item keys can clash within a section too, so one set serves both
    // passes.
    for (const auto* section : {&config.moduleGroups, &config.modules}) {
        for (auto it = section->begin(); it != section->end(); ++it) {
            if (section == &config.modules && config.moduleGroups.contains(it.key())) {
                error = QStringLiteral("id %1 is both a module and a module group").arg(it.key());
                return false;
            }
            if (it->hasKey) {
                if (keys.contains(it->key)) {
                    error = QStringLiteral("key \"%1\" is used twice").arg(it->key);
                    return false;
                }
                keys.insert(it->key);
            }
        }
    }

    const QJsonValue i18n = root.value(QStringLiteral("i18n"));
    if (!i18n.isUndefined()) {
        if (!i18n.isObject()) {
            error = QStringLiteral("\"i18n\" must be an object: placeholder -> {locale: text}");
            return false;
        }
        const QJsonObject entries = i18n.toObject();
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (it.key().isEmpty() || !it.value().isObject()) {
                error = QStringLiteral(
                            "i18n: entry \"%1\" must be a non-empty placeholder with an object")
                            .arg(it.key());
                return false;
            }
            const QJsonObject translations = it.value().toObject();
            QMap<QString, QString> locales;
            for (auto t = translations.begin(); t != translations.end(); ++t) {
                // An empty text reads as "no translation" on the client, so it cannot be sent.
                if (t.key().isEmpty() || !t.value().isString() || t.value().toString().isEmpty()) {
                    error = QStringLiteral("i18n/%1: locale \"%2\" needs a non-empty text")
                                .arg(it.key(), t.key());
                    return false;
                }
                locales.insert(t.key(), t.value().toString());
            }
            // An entry with no locales is accepted but left out, so {"hello": {}} gives the same
            // result as no entry.
            if (!locales.isEmpty())
                config.i18n.insert(it.key(), locales);
        }
    }
    config.targets.reserve(static_cast<size_t>(config.moduleGroups.size() + config.modules.size()));
    for (const auto* section : {&config.moduleGroups, &config.modules}) {
        for (auto it = section->begin(); it != section->end(); ++it)
            config.targets.push_back(Target{it.key().toLongLong(), it->rule});
    }
    // The maps order ids as text, with "10" before "9", and groups were added ahead of modules, so
    // the list must be sorted by number here. matchingIds() relies on this order and does not sort
    // again.
    std::stable_sort(config.targets.begin(), config.targets.end(),
                     [](const Target& a, const Target& b) { return a.id < b.id; });
    out = config;
    return true;
}

}  // namespace kserver
