/*
 * Turns the JSON text of a source file into a SourceConfig, or into one readable error. parse()
 * looks for repeated member names in the raw text, lets Qt parse it and passes the root object to
 * parseDocument(), which reads the two item sections, compares them with each other and then reads
 * the translations. The first fault ends the work: the helpers record it as a path and a message,
 * and parse() looks that path up in the text to give line and column. The caller's object is
 * assigned only after every check has passed.
 */
#include "data/sourceconfig.h"

#include "data/jsonlocator.h"
#include "data/targeting.h"

#include <QHash>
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
    const QJsonValue v = object.value(member);
    // A missing member and null both read as empty text. A number or a boolean falls through to
    // the false at the end, which parseItems() reports as a fault.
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

// A refusal: where (path in the source) and why.
struct SourceFault
{
    // Steps from the document root, never relative to a section, because parse() resolves them
    // against the whole text.
    JsonPath at;
    QString message;
};

// Stops at the first member whose name is not in known, so that a misspelt optional member such as
// "kye" fails the load instead of being ignored. The object is walked in Qt's key order, so with
// several unknown members the one reported need not be the first in the text.
bool refuseUnknown(const QJsonObject& object, const JsonPath& at, const QStringList& known,
                   const QString& what, SourceFault& fault)
{
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (known.contains(it.key()))
            continue;
        QStringList quoted;
        for (const QString& name : known)
            quoted.append(QLatin1Char('"') + name + QLatin1Char('"'));
        // arg() with several strings fills all places in one pass, so a "%2" inside a member name
        // stays plain text. Chained arg() calls would replace it.
        fault = SourceFault{JsonLocator::child(at, it.key()),
                            QStringLiteral("unknown member \"%1\" (%2 has %3)")
                                .arg(it.key(), what, quoted.join(QStringLiteral(", ")))};
        return false;
    }
    return true;
}

// Reads one of the two item sections into out, which may already hold some items when a later one
// is refused. Checks that need both sections are left to parseDocument().
bool parseItems(const QJsonObject& root, const QString& name, QMap<QString, SourceItem>& out,
                SourceFault& fault)
{
    const QJsonValue section = root.value(name);
    const JsonPath at = JsonLocator::child({}, name);
    // A missing section is valid and leaves the map empty. An explicit null is not undefined and
    // is refused by the next test.
    if (section.isUndefined())
        return true;
    if (!section.isObject()) {
        fault = SourceFault{at, QStringLiteral("must be an object: id -> item")};
        return false;
    }
    // At most 18 digits: the largest id, 999999999999999999, is below the qint64 limit of about
    // 9.22e18, so toLongLong() in parse() cannot overflow. A leading zero is refused, so "07"
    // cannot stand beside "7" as a second spelling of one number.
    static const QRegularExpression idPattern(QStringLiteral("^[1-9][0-9]{0,17}$"));
    static const QStringList itemMembers = {QStringLiteral("attrs"), QStringLiteral("value"),
                                            QStringLiteral("key"), QStringLiteral("target")};
    const QJsonObject object = section.toObject();
    for (auto it = object.begin(); it != object.end(); ++it) {
        const JsonPath itemAt = JsonLocator::child(at, it.key());
        if (!idPattern.match(it.key()).hasMatch()) {
            fault = SourceFault{
                itemAt, QStringLiteral("id \"%1\" is not a positive decimal number").arg(it.key())};
            return false;
        }
        if (!it.value().isObject()) {
            fault = SourceFault{itemAt, QStringLiteral("an item must be an object")};
            return false;
        }
        const QJsonObject itemObject = it.value().toObject();
        if (!refuseUnknown(itemObject, itemAt, itemMembers, QStringLiteral("an item"), fault))
            return false;
        SourceItem item;
        for (const QString& member : {QStringLiteral("attrs"), QStringLiteral("value")}) {
            if (!readText(itemObject, member,
                          member == QLatin1String("attrs") ? item.attrs : item.value)) {
                fault = SourceFault{
                    JsonLocator::child(itemAt, member),
                    QStringLiteral("%1 must be a string, an object or an array").arg(member)};
                return false;
            }
        }
        const QJsonValue key = itemObject.value(QStringLiteral("key"));
        // Null counts as absent and leaves hasKey false. An empty string is an error, so hasKey
        // always comes with a non-empty key.
        if (!key.isUndefined() && !key.isNull()) {
            if (!key.isString() || key.toString().isEmpty()) {
                fault = SourceFault{JsonLocator::child(itemAt, QStringLiteral("key")),
                                    QStringLiteral("key must be a non-empty string")};
                return false;
            }
            item.hasKey = true;
            item.key = key.toString();
        }
        const QJsonValue rule = itemObject.value(QStringLiteral("target"));
        if (!rule.isUndefined() && !rule.isNull()) {
            // A copy that validate() extends down to the offending part, so the fault can point
            // inside the rule, for example at $.modules["1001"].target.any[1], and not just at the
            // item.
            JsonPath ruleAt = JsonLocator::child(itemAt, QStringLiteral("target"));
            QString error;
            if (!Targeting::validate(rule, error, ruleAt)) {
                fault = SourceFault{ruleAt, QStringLiteral("target: %1").arg(error)};
                return false;
            }
            // Without a target the rule stays an empty object, which is also what an explicit {}
            // gives; both match every client.
            item.rule = rule.toObject();
        }
        out.insert(it.key(), item);
    }
    return true;
}

// Translations are stored as "<locale>/<placeholder>" beside the items ("<id>/value"), the
// counters and the per-placeholder locale lists ("i18n/<placeholder>"): a translation whose
// key is one of those would overwrite it on every client.
bool checkTranslationKeys(const SourceConfig& config, SourceFault& fault)
{
    // Complete stored keys, compared with both keys a placeholder produces. Placeholder "len" is
    // refused at once because its locale list would be "i18n/len"; placeholder "ver" is refused
    // only for locale "app", which gives "app/ver".
    static const QStringList reserved = {
        QStringLiteral("config/mcount"), QStringLiteral("config/mgcount"),
        QStringLiteral("config/len"),    QStringLiteral("config/ver"),
        QStringLiteral("i18n/count"),    QStringLiteral("i18n/len"),
        QStringLiteral("app/ver")};
    static const QStringList itemFields = {QStringLiteral("attrs"), QStringLiteral("value"),
                                           QStringLiteral("md5")};
    const JsonPath i18nAt = JsonLocator::child({}, QStringLiteral("i18n"));
    QHash<QString, QPair<QString, QString>> used;  // translation key -> (placeholder, locale)
    for (auto p = config.i18n.begin(); p != config.i18n.end(); ++p) {
        const QString indexKey = QStringLiteral("i18n/") + p.key();
        if (reserved.contains(indexKey)) {
            fault = SourceFault{JsonLocator::child(i18nAt, p.key()),
                                QStringLiteral("placeholder \"%1\" clashes with the stored entry "
                                               "\"%2\" (the translation counters)")
                                    .arg(p.key(), indexKey)};
            return false;
        }
        for (auto l = p->begin(); l != p->end(); ++l) {
            const JsonPath at = JsonLocator::child(JsonLocator::child(i18nAt, p.key()), l.key());
            // Either name may itself contain a slash, so different pairs can join to one key:
            // locale "a" with placeholder "b/c" and locale "a/b" with placeholder "c" both give
            // "a/b/c". The used map catches this and remembers the earlier pair for the message.
            const QString key = l.key() + QLatin1Char('/') + p.key();
            // The first branch that applies words the clash. Item fields clash only if the item
            // exists: locale "1001" of placeholder "value" is refused when 1001 is a module or
            // group, and accepted otherwise. Both item maps must therefore be filled before this
            // function runs.
            QString clash;
            if (l.key() == QLatin1String("i18n")) {
                clash = QStringLiteral("the locale lists of the placeholders (\"i18n/...\")");
            } else if (reserved.contains(key)) {
                clash = QStringLiteral("the stored entry \"%1\"").arg(key);
            } else if (itemFields.contains(p.key()) && (config.modules.contains(l.key()) ||
                                                        config.moduleGroups.contains(l.key()))) {
                clash = QStringLiteral("the %1 of item %2").arg(p.key(), l.key());
            } else if (used.contains(key)) {
                clash = QStringLiteral("the translation of placeholder \"%1\" to locale \"%2\"")
                            .arg(used.value(key).first, used.value(key).second);
            }
            if (!clash.isEmpty()) {
                fault = SourceFault{
                    at, QStringLiteral("locale \"%1\" of placeholder \"%2\" is stored as "
                                       "\"%3\", which clashes with %4")
                            .arg(l.key(), p.key(), key, clash)};
                return false;
            }
            used.insert(key, qMakePair(p.key(), l.key()));
        }
    }
    return true;
}

// The order matters: the comparison of ids and keys needs both item sections, and
// checkTranslationKeys() needs the items and the translations. config may be partly filled when
// this returns false.
bool parseDocument(const QJsonObject& root, SourceConfig& config, SourceFault& fault)
{
    static const QStringList rootMembers = {QStringLiteral("modules"),
                                            QStringLiteral("module_groups"), QStringLiteral("i18n"),
                                            QStringLiteral("$schema")};
    if (!refuseUnknown(root, {}, rootMembers, QStringLiteral("a source file"), fault))
        return false;
    // Accepted so that a source file can name its schema for an editor; its type is checked but
    // the value is not kept.
    const QJsonValue schema = root.value(QStringLiteral("$schema"));
    if (!schema.isUndefined() && !schema.isString()) {
        fault = SourceFault{JsonLocator::child({}, QStringLiteral("$schema")),
                            QStringLiteral("$schema must be a string (the schema's address)")};
        return false;
    }
    if (!parseItems(root, QStringLiteral("modules"), config.modules, fault) ||
        !parseItems(root, QStringLiteral("module_groups"), config.moduleGroups, fault))
        return false;

    // The client keeps ids and keys in one namespace across both sections.
    QHash<QString, QString> keys;  // key -> id
    // Groups go first, so an id or key shared by a group and a module is reported at the module.
    // The id test is needed only in the modules pass, since by then both maps are complete and ids
    // within one map are unique.
    for (const QString& sectionName :
         {QStringLiteral("module_groups"), QStringLiteral("modules")}) {
        const bool modules = sectionName == QLatin1String("modules");
        const auto& section = modules ? config.modules : config.moduleGroups;
        for (auto it = section.begin(); it != section.end(); ++it) {
            const JsonPath at = JsonLocator::child(JsonLocator::child({}, sectionName), it.key());
            if (modules && config.moduleGroups.contains(it.key())) {
                fault = SourceFault{
                    at, QStringLiteral("id %1 is both a module and a module group").arg(it.key())};
                return false;
            }
            if (it->hasKey) {
                // The earlier owner's id is kept for the message: if group 5 and module 1001 both
                // have key "a", the fault lies at the key of module 1001 and names item 5.
                if (keys.contains(it->key)) {
                    fault = SourceFault{JsonLocator::child(at, QStringLiteral("key")),
                                        QStringLiteral("key \"%1\" is used twice (also by item %2)")
                                            .arg(it->key, keys.value(it->key))};
                    return false;
                }
                keys.insert(it->key, it.key());
            }
        }
    }

    const QJsonValue i18n = root.value(QStringLiteral("i18n"));
    const JsonPath i18nAt = JsonLocator::child({}, QStringLiteral("i18n"));
    if (!i18n.isUndefined()) {
        if (!i18n.isObject()) {
            fault = SourceFault{
                i18nAt,
                QStringLiteral("\"i18n\" must be an object: placeholder -> {locale: text}")};
            return false;
        }
        const QJsonObject entries = i18n.toObject();
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            const JsonPath at = JsonLocator::child(i18nAt, it.key());
            if (it.key().isEmpty() || !it.value().isObject()) {
                fault =
                    SourceFault{at, QStringLiteral("entry \"%1\" must be a non-empty placeholder "
                                                   "with an object: locale -> text")
                                        .arg(it.key())};
                return false;
            }
            const QJsonObject translations = it.value().toObject();
            QMap<QString, QString> locales;
            for (auto t = translations.begin(); t != translations.end(); ++t) {
                // An empty text reads as "no translation" on the client, so it cannot be sent.
                if (t.key().isEmpty() || !t.value().isString() || t.value().toString().isEmpty()) {
                    fault = SourceFault{
                        JsonLocator::child(at, t.key()),
                        QStringLiteral("locale \"%1\" needs a non-empty text").arg(t.key())};
                    return false;
                }
                locales.insert(t.key(), t.value().toString());
            }
            // A placeholder with an empty object is accepted but dropped, so each one in
            // config.i18n has at least one locale, and checkTranslationKeys() does not see the
            // dropped ones.
            if (!locales.isEmpty())
                config.i18n.insert(it.key(), locales);
        }
    }
    return checkTranslationKeys(config, fault);
}

}  // namespace

bool SourceConfig::parse(const QByteArray& json, SourceConfig& out, QString& error)
{
    SourceConfig config;
    SourceFault fault;
    int offset = -1;
    // Before QJsonDocument: it keeps one of two members of the same name without a word
    // (and Qt 5 leaks the other).
    if (JsonLocator::firstDuplicate(json, fault.at, offset)) {
        // The path leads to the second use, so its last step holds the repeated name.
        error = QStringLiteral("%1: %2: member \"%3\" is given twice")
                    .arg(JsonLocator::position(json, offset), JsonLocator::pathText(fault.at),
                         fault.at.last().member);
        return false;
    }
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        error = QStringLiteral("%1: %2").arg(JsonLocator::position(json, parseError.offset),
                                             parseError.errorString());
        return false;
    }
    // A text such as [] parses without error but has an array at its root, so it needs this
    // separate refusal.
    if (!doc.isObject()) {
        error = QStringLiteral("%1: not a JSON object").arg(JsonLocator::position(json, 0));
        return false;
    }
    if (!parseDocument(doc.object(), config, fault)) {
        // Qt's parsed objects carry no text positions, so the path is searched for in the original
        // bytes. If it is not found, the message still gives the path and the reason.
        offset = JsonLocator::offsetOf(json, fault.at);
        error = offset < 0
                    ? QStringLiteral("%1: %2").arg(JsonLocator::pathText(fault.at), fault.message)
                    : QStringLiteral("%1: %2: %3")
                          .arg(JsonLocator::position(json, offset), JsonLocator::pathText(fault.at),
                               fault.message);
        return false;
    }
    config.targets.reserve(static_cast<size_t>(config.moduleGroups.size()) +
                           static_cast<size_t>(config.modules.size()));
    for (const auto* section : {&config.moduleGroups, &config.modules}) {
        // toLongLong() needs no check here because parseItems() let only short decimal ids into
        // the maps.
        for (auto it = section->begin(); it != section->end(); ++it)
            config.targets.push_back(Target{it.key().toLongLong(), it->rule});
    }
    // The maps are ordered by text, where "10" comes before "9", so the numeric order has to be
    // made here. Targeting::matchingIds() relies on it and does not sort again. No id appears
    // twice, as parseDocument() refuses one found in both sections.
    std::stable_sort(config.targets.begin(), config.targets.end(),
                     [](const Target& a, const Target& b) { return a.id < b.id; });
    out = config;
    return true;
}

}  // namespace kserver
