/*
 * Compares two parsed configurations and writes what changed as JSON. Items and translations go
 * through separate comparisons, each walking the newer side for additions and changes and then the
 * older side for removals, and both hand their three groups to one helper that leaves out the
 * empty ones. Digests, byte counts and item objects come from DocumentGenerator, so a diff
 * measures things just as a full document does. Nothing is kept between calls.
 */
#include "data/diffgenerator.h"

#include "data/documentgenerator.h"
#include "data/sourceconfig.h"

#include <QJsonArray>

namespace kserver {

namespace {

// The "added", "modified" and "removed_objs" members of a section, those that are not empty.
QJsonObject changeSection(const QJsonObject& added, const QJsonObject& modified,
                          const QJsonObject& removedObjs)
{
    QJsonObject section;
    if (!added.isEmpty())
        section.insert(QStringLiteral("added"), added);
    if (!modified.isEmpty())
        section.insert(QStringLiteral("modified"), modified);
    if (!removedObjs.isEmpty())
        section.insert(QStringLiteral("removed_objs"), removedObjs);
    return section;
}

// Items are matched by id alone, so an item whose id changed comes out as one removal and one
// addition. An id lands in at most one of the three groups, and an unchanged item in none.
QJsonObject itemSection(const QMap<QString, SourceItem>& before,
                        const QMap<QString, SourceItem>& after)
{
    QJsonObject added, modified, removedObjs;
    for (auto it = after.begin(); it != after.end(); ++it) {
        const auto old = before.constFind(it.key());
        if (old == before.constEnd()) {
            added.insert(it.key(), DocumentGenerator::itemObject(it.key(), it.value()));
            continue;
        }
        const bool contentChanged = old->attrs != it->attrs || old->value != it->value;
        // The digest covers attrs and value but not the key, so a key change has to be detected on
        // its own; an entry made for that reason alone carries the same md5 as before.
        const bool keyChanged = old->hasKey != it->hasKey || old->key != it->key;
        if (!contentChanged && !keyChanged)
            continue;
        // attrs, value and md5 always travel together: the receiver replaces an empty
        // attrs or value by the stored one before checking the digest.
        QJsonObject entry;
        entry.insert(QStringLiteral("attrs"), it->attrs);
        entry.insert(QStringLiteral("value"), it->value);
        entry.insert(QStringLiteral("md5"),
                     DocumentGenerator::itemDigest(it.key(), it->attrs, it->value));
        // For a key going from "a" to "b" the entry has key "b" and replaced_key "a". An item that
        // gains its first key has only key, one that loses its key only replaced_key.
        if (keyChanged) {
            if (it->hasKey)
                entry.insert(QStringLiteral("key"), it->key);
            if (old->hasKey)
                entry.insert(QStringLiteral("replaced_key"), old->key);
        }
        modified.insert(it.key(), entry);
    }
    for (auto it = before.begin(); it != before.end(); ++it) {
        if (after.contains(it.key()))
            continue;
        QJsonObject entry;
        if (it->hasKey)
            entry.insert(QStringLiteral("key"), it->key);
        removedObjs.insert(it.key(), entry);
    }
    return changeSection(added, modified, removedObjs);
}

// Compares locale by locale, so one placeholder can appear in all three groups: going from en
// "Hi", de "Hallo" to en "Hello", fr "Salut" puts fr in added, en in modified and de in
// removed_objs.
QJsonObject i18nSection(const SourceConfig& from, const SourceConfig& to)
{
    QJsonObject added, modified, removedObjs;
    for (auto it = to.i18n.begin(); it != to.i18n.end(); ++it) {
        // value() gives an empty map for a placeholder the older side lacks, so all locales of a
        // new placeholder count as added.
        const QMap<QString, QString> old = from.i18n.value(it.key());
        QJsonObject newLocales, changedLocales;
        for (auto t = it->begin(); t != it->end(); ++t) {
            const auto previous = old.constFind(t.key());
            if (previous == old.constEnd())
                newLocales.insert(t.key(), t.value());
            else if (previous.value() != t.value())
                changedLocales.insert(t.key(), t.value());
        }
        if (!newLocales.isEmpty())
            added.insert(it.key(), QJsonObject{{QStringLiteral("translation"), newLocales}});
        if (!changedLocales.isEmpty())
            modified.insert(it.key(), QJsonObject{{QStringLiteral("translation"), changedLocales}});
    }
    for (auto it = from.i18n.begin(); it != from.i18n.end(); ++it) {
        // Likewise empty when the whole placeholder is gone, which lists each of its old locales
        // as removed.
        const QMap<QString, QString> now = to.i18n.value(it.key());
        QJsonArray gone;
        for (auto t = it->begin(); t != it->end(); ++t) {
            if (!now.contains(t.key()))
                gone.append(t.key());
        }
        if (!gone.isEmpty())
            removedObjs.insert(it.key(), QJsonObject{{QStringLiteral("locale"), gone}});
    }
    return changeSection(added, modified, removedObjs);
}

}  // namespace

QJsonObject DiffGenerator::diffDocument(const SourceConfig& from, const SourceConfig& to)
{
    const qint64 toBytes = DocumentGenerator::configBytes(to);
    const qint64 toI18nBytes = DocumentGenerator::i18nBytes(to);
    QJsonObject verification;
    verification.insert(QStringLiteral("m_count"), to.modules.size());
    verification.insert(QStringLiteral("mg_count"), to.moduleGroups.size());
    verification.insert(QStringLiteral("total_bytes"), static_cast<double>(toBytes));
    // Negative when the configuration shrinks: from 500 to 420 bytes gives -80.
    verification.insert(QStringLiteral("change_bytes"),
                        static_cast<double>(toBytes - DocumentGenerator::configBytes(from)));
    verification.insert(QStringLiteral("i18n_count"),
                        static_cast<double>(DocumentGenerator::i18nCount(to)));
    verification.insert(QStringLiteral("i18n_total_bytes"), static_cast<double>(toI18nBytes));
    verification.insert(QStringLiteral("i18n_change_bytes"),
                        static_cast<double>(toI18nBytes - DocumentGenerator::i18nBytes(from)));

    // Every section is present even when nothing changed, so the receiver always
    // checks its counts against ours.
    QJsonObject doc;
    doc.insert(QStringLiteral("verification"), verification);
    doc.insert(QStringLiteral("module_groups"), itemSection(from.moduleGroups, to.moduleGroups));
    doc.insert(QStringLiteral("modules"), itemSection(from.modules, to.modules));
    doc.insert(QStringLiteral("i18n"), i18nSection(from, to));
    return doc;
}

}  // namespace kserver
