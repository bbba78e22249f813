#include "configstate.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QSet>

namespace servertest {

namespace {

qint64 utf8(const QString& s)
{
    return s.toUtf8().size();
}

qint64 bytesOf(const QMap<QString, TestItem>& items)
{
    qint64 total = 0;
    for (const TestItem& i : items)
        total += utf8(i.attrs) + utf8(i.value) + (i.hasKey ? utf8(i.key) : 0);
    return total;
}

qint64 num(const QJsonObject& o, const char* key)
{
    return static_cast<qint64>(o.value(QLatin1String(key)).toDouble(-999999));
}

bool readItems(const QJsonObject& section, QMap<QString, TestItem>& out, QString& why)
{
    for (auto it = section.begin(); it != section.end(); ++it) {
        const QJsonObject o = it.value().toObject();
        TestItem item;
        item.attrs = o.value(QStringLiteral("attrs")).toString();
        item.value = o.value(QStringLiteral("value")).toString();
        item.md5 = o.value(QStringLiteral("md5")).toString();
        item.hasKey = o.contains(QStringLiteral("key"));
        item.key = o.value(QStringLiteral("key")).toString();
        if (item.md5.compare(testDigest(it.key(), item.attrs, item.value), Qt::CaseInsensitive) !=
            0) {
            why = QStringLiteral("digest of %1 is %2, expected %3")
                      .arg(it.key(), item.md5, testDigest(it.key(), item.attrs, item.value));
            return false;
        }
        out.insert(it.key(), item);
    }
    return true;
}

QString sourceText(const QJsonValue& v)
{
    if (v.isString())
        return v.toString();
    if (v.isObject())
        return QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
    if (v.isArray())
        return QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
    return {};
}

// One item section of a difference document applied to `items`; keys are checked
// against what the base state held.
bool applySection(const QJsonObject& section, QMap<QString, TestItem>& items, qint64& countChange,
                  QString& why)
{
    const QJsonObject added = section.value(QStringLiteral("added")).toObject();
    const QJsonObject modified = section.value(QStringLiteral("modified")).toObject();
    const QJsonObject removed = section.value(QStringLiteral("removed_objs")).toObject();
    countChange = added.size() - removed.size();
    for (auto it = added.begin(); it != added.end(); ++it) {
        if (items.contains(it.key())) {
            why = QStringLiteral("added %1 already exists").arg(it.key());
            return false;
        }
        QMap<QString, TestItem> one;
        if (!readItems(QJsonObject{{it.key(), it.value()}}, one, why))
            return false;
        items.insert(it.key(), one.first());
    }
    for (auto it = modified.begin(); it != modified.end(); ++it) {
        if (!items.contains(it.key())) {
            why = QStringLiteral("modified %1 not stored").arg(it.key());
            return false;
        }
        TestItem& item = items[it.key()];
        const QJsonObject o = it.value().toObject();
        QString attrs = o.value(QStringLiteral("attrs")).toString();
        QString value = o.value(QStringLiteral("value")).toString();
        if (attrs.isEmpty())
            attrs = item.attrs;
        if (value.isEmpty())
            value = item.value;
        if (o.contains(QStringLiteral("md5"))) {
            if (o.value(QStringLiteral("md5"))
                    .toString()
                    .compare(testDigest(it.key(), attrs, value), Qt::CaseInsensitive) != 0) {
                why = QStringLiteral("modified %1: digest does not match").arg(it.key());
                return false;
            }
            item.attrs = attrs;
            item.value = value;
            item.md5 = o.value(QStringLiteral("md5")).toString();
        }
        if (o.contains(QStringLiteral("replaced_key"))) {
            if (!item.hasKey || item.key != o.value(QStringLiteral("replaced_key")).toString()) {
                why = QStringLiteral("modified %1: replaced_key %2 is not the stored key %3")
                          .arg(it.key(), o.value(QStringLiteral("replaced_key")).toString(),
                               item.key);
                return false;
            }
            item.hasKey = false;
            item.key.clear();
        }
        if (o.contains(QStringLiteral("key"))) {
            if (item.hasKey && item.key != o.value(QStringLiteral("key")).toString()) {
                why = QStringLiteral("modified %1: key changed without replaced_key").arg(it.key());
                return false;
            }
            item.hasKey = true;
            item.key = o.value(QStringLiteral("key")).toString();
        }
    }
    for (auto it = removed.begin(); it != removed.end(); ++it) {
        if (!items.contains(it.key())) {
            why = QStringLiteral("removed %1 not stored").arg(it.key());
            return false;
        }
        const TestItem item = items.take(it.key());
        const QJsonObject o = it.value().toObject();
        if (item.hasKey != o.contains(QStringLiteral("key")) ||
            item.key != o.value(QStringLiteral("key")).toString()) {
            why = QStringLiteral("removed %1: key %2 is not the stored key %3")
                      .arg(it.key(), o.value(QStringLiteral("key")).toString(), item.key);
            return false;
        }
    }
    if (!section.value(QStringLiteral("removed")).toArray().isEmpty() && removed.isEmpty()) {
        why = QStringLiteral("a \"removed\" list without keys loses the key index");
        return false;
    }
    return true;
}

}  // namespace

QString testDigest(const QString& id, const QString& attrs, const QString& value)
{
    const QJsonObject doc{
        {id, QJsonObject{{QStringLiteral("attrs"), attrs}, {QStringLiteral("value"), value}}}};
    return QString::fromLatin1(
        QCryptographicHash::hash(QJsonDocument(doc).toJson(QJsonDocument::Compact),
                                 QCryptographicHash::Md5)
            .toHex()
            .mid(8, 16));
}

qint64 ConfigState::itemBytes() const
{
    return bytesOf(modules) + bytesOf(groups);
}

qint64 ConfigState::i18nCount() const
{
    qint64 n = 0;
    for (const auto& l : i18n)
        n += l.size();
    return n;
}

qint64 ConfigState::i18nBytes() const
{
    if (i18n.isEmpty())
        return 0;
    QJsonArray array;
    for (auto it = i18n.begin(); it != i18n.end(); ++it) {
        QJsonObject translation;
        for (auto t = it->begin(); t != it->end(); ++t)
            translation.insert(t.key(), t.value());
        array.append(QJsonObject{{QStringLiteral("placeholder"), it.key()},
                                 {QStringLiteral("translation"), translation}});
    }
    return QJsonDocument(array).toJson(QJsonDocument::Compact).size();
}

QString ConfigState::describe() const
{
    QStringList parts;
    for (auto it = modules.begin(); it != modules.end(); ++it)
        parts << QStringLiteral("m%1=%2|%3|%4")
                     .arg(it.key(), it->attrs, it->value,
                          it->hasKey ? it->key : QStringLiteral("-"));
    for (auto it = groups.begin(); it != groups.end(); ++it)
        parts << QStringLiteral("g%1=%2|%3|%4")
                     .arg(it.key(), it->attrs, it->value,
                          it->hasKey ? it->key : QStringLiteral("-"));
    for (auto it = i18n.begin(); it != i18n.end(); ++it)
        for (auto t = it->begin(); t != it->end(); ++t)
            parts << QStringLiteral("%1/%2=%3").arg(t.key(), it.key(), t.value());
    return parts.join(QStringLiteral("; "));
}

bool ConfigState::fromFull(const QJsonObject& doc, ConfigState& out, QString& why)
{
    ConfigState state;
    const QJsonObject v = doc.value(QStringLiteral("verification")).toObject();
    if (v.isEmpty()) {
        why = QStringLiteral("no verification block");
        return false;
    }
    if (!readItems(doc.value(QStringLiteral("modules")).toObject(), state.modules, why) ||
        !readItems(doc.value(QStringLiteral("module_groups")).toObject(), state.groups, why))
        return false;
    const QJsonArray i18n = doc.value(QStringLiteral("i18n")).toArray();
    for (const QJsonValue& e : i18n) {
        const QJsonObject entry = e.toObject();
        const QJsonObject translation = entry.value(QStringLiteral("translation")).toObject();
        for (auto t = translation.begin(); t != translation.end(); ++t)
            state.i18n[entry.value(QStringLiteral("placeholder")).toString()].insert(
                t.key(), t.value().toString());
    }
    QSet<QString> keys;
    for (const auto* items : {&state.groups, &state.modules}) {
        for (const TestItem& item : *items) {
            if (item.hasKey && keys.contains(item.key)) {
                why = QStringLiteral("key %1 repeated").arg(item.key);
                return false;
            }
            if (item.hasKey)
                keys.insert(item.key);
        }
    }
    const qint64 measuredI18n =
        i18n.isEmpty() ? 0 : QJsonDocument(i18n).toJson(QJsonDocument::Compact).size();
    const QList<QPair<const char*, qint64>> checks = {{"m_count", state.modules.size()},
                                                      {"mg_count", state.groups.size()},
                                                      {"total_bytes", state.itemBytes()},
                                                      {"i18n_count", state.i18nCount()},
                                                      {"i18n_total_bytes", measuredI18n}};
    for (const auto& c : checks) {
        if (num(v, c.first) != c.second) {
            why = QStringLiteral("%1 is %2, measured %3")
                      .arg(QLatin1String(c.first))
                      .arg(num(v, c.first))
                      .arg(c.second);
            return false;
        }
    }
    out = state;
    return true;
}

bool ConfigState::fromSource(const QByteArray& json, ConfigState& out)
{
    const QJsonObject root = QJsonDocument::fromJson(json).object();
    if (root.isEmpty())
        return false;
    ConfigState state;
    auto read = [](const QJsonObject& section, QMap<QString, TestItem>& items) {
        for (auto it = section.begin(); it != section.end(); ++it) {
            const QJsonObject o = it.value().toObject();
            TestItem item;
            item.attrs = sourceText(o.value(QStringLiteral("attrs")));
            item.value = sourceText(o.value(QStringLiteral("value")));
            item.md5 = testDigest(it.key(), item.attrs, item.value);
            item.hasKey = o.contains(QStringLiteral("key"));
            item.key = o.value(QStringLiteral("key")).toString();
            items.insert(it.key(), item);
        }
    };
    read(root.value(QStringLiteral("modules")).toObject(), state.modules);
    read(root.value(QStringLiteral("module_groups")).toObject(), state.groups);
    const QJsonObject i18n = root.value(QStringLiteral("i18n")).toObject();
    for (auto it = i18n.begin(); it != i18n.end(); ++it) {
        const QJsonObject t = it.value().toObject();
        for (auto l = t.begin(); l != t.end(); ++l)
            state.i18n[it.key()].insert(l.key(), l.value().toString());
    }
    out = state;
    return true;
}

bool ConfigState::applyDiff(const QJsonObject& diff, ConfigState& out, QString& why) const
{
    ConfigState next = *this;
    const QJsonObject v = diff.value(QStringLiteral("verification")).toObject();
    if (v.isEmpty() || !v.contains(QStringLiteral("change_bytes"))) {
        why = QStringLiteral("verification block without change_bytes");
        return false;
    }
    qint64 moduleChange = 0, groupChange = 0;
    if (!diff.contains(QStringLiteral("modules")) ||
        !diff.contains(QStringLiteral("module_groups"))) {
        why = QStringLiteral("item sections missing");
        return false;
    }
    if (!applySection(diff.value(QStringLiteral("module_groups")).toObject(), next.groups,
                      groupChange, why) ||
        !applySection(diff.value(QStringLiteral("modules")).toObject(), next.modules, moduleChange,
                      why))
        return false;

    const QJsonObject i18n = diff.value(QStringLiteral("i18n")).toObject();
    qint64 i18nChange = 0;
    const QJsonObject added = i18n.value(QStringLiteral("added")).toObject();
    for (auto it = added.begin(); it != added.end(); ++it) {
        const QJsonObject t = it.value().toObject().value(QStringLiteral("translation")).toObject();
        for (auto l = t.begin(); l != t.end(); ++l) {
            if (next.i18n.value(it.key()).contains(l.key())) {
                why = QStringLiteral("i18n added %1/%2 exists").arg(l.key(), it.key());
                return false;
            }
            next.i18n[it.key()].insert(l.key(), l.value().toString());
            ++i18nChange;
        }
    }
    const QJsonObject modified = i18n.value(QStringLiteral("modified")).toObject();
    for (auto it = modified.begin(); it != modified.end(); ++it) {
        const QJsonObject t = it.value().toObject().value(QStringLiteral("translation")).toObject();
        for (auto l = t.begin(); l != t.end(); ++l) {
            if (!next.i18n.value(it.key()).contains(l.key()) || l.value().toString().isEmpty()) {
                why = QStringLiteral("i18n modified %1/%2 not stored or empty")
                          .arg(l.key(), it.key());
                return false;
            }
            next.i18n[it.key()].insert(l.key(), l.value().toString());
        }
    }
    const QJsonObject removed = i18n.value(QStringLiteral("removed_objs")).toObject();
    for (auto it = removed.begin(); it != removed.end(); ++it) {
        for (const QJsonValue& l :
             it.value().toObject().value(QStringLiteral("locale")).toArray()) {
            if (!next.i18n.value(it.key()).contains(l.toString())) {
                why = QStringLiteral("i18n removed %1/%2 not stored").arg(l.toString(), it.key());
                return false;
            }
            next.i18n[it.key()].remove(l.toString());
            if (next.i18n[it.key()].isEmpty())
                next.i18n.remove(it.key());
            --i18nChange;
        }
    }

    // What a receiver checks: stored figure + declared change = declared total, and the
    // declared totals are those of the resulting data.
    const QList<QPair<QString, QPair<qint64, qint64>>> checks = {
        {QStringLiteral("m_count base+change"), {num(v, "m_count"), modules.size() + moduleChange}},
        {QStringLiteral("m_count result"), {num(v, "m_count"), next.modules.size()}},
        {QStringLiteral("mg_count base+change"), {num(v, "mg_count"), groups.size() + groupChange}},
        {QStringLiteral("mg_count result"), {num(v, "mg_count"), next.groups.size()}},
        {QStringLiteral("total_bytes base+change"),
         {num(v, "total_bytes"), itemBytes() + num(v, "change_bytes")}},
        {QStringLiteral("total_bytes result"), {num(v, "total_bytes"), next.itemBytes()}},
        {QStringLiteral("i18n_count base+change"),
         {num(v, "i18n_count"), i18nCount() + i18nChange}},
        {QStringLiteral("i18n_count result"), {num(v, "i18n_count"), next.i18nCount()}},
        {QStringLiteral("i18n_total_bytes base+change"),
         {num(v, "i18n_total_bytes"),
          i18nBytes() +
              static_cast<qint64>(v.value(QStringLiteral("i18n_change_bytes")).toDouble())}},
        {QStringLiteral("i18n_total_bytes result"), {num(v, "i18n_total_bytes"), next.i18nBytes()}},
    };
    for (const auto& c : checks) {
        if (c.second.first != c.second.second) {
            why = QStringLiteral("%1: declared %2, computed %3")
                      .arg(c.first)
                      .arg(c.second.first)
                      .arg(c.second.second);
            return false;
        }
    }
    out = next;
    return true;
}

}  // namespace servertest
