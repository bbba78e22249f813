#include "localdata/klocalconfigpartialupdatetask.h"

#include "localdata/klocaldatareader.h"
#include "localdata/klocaldatawriter.h"
#include "localdata/klocalupdatechanges.h"
#include "workflow/krequestcontext.h"

#include <applib/applib.h>
#include <applib/kifiltermanager.h>

#include <QSet>

namespace {

// The ids the host holds for the project, read as unsigned numbers; empty texts skipped.
QSet<quint64> heldIds(qint64 projectId)
{
    QSet<quint64> held;
    QSharedPointer<applib::KIFilterManager> filters = applib::filterManager();
    QStringList texts;
    if (!filters || !filters->cachedIds(projectId, texts)) {
        return held;
    }
    for (const QString& text : texts) {
        if (!text.isEmpty()) {
            held.insert(text.toULongLong());
        }
    }
    return held;
}

void appendChangedIds(QStringList& out, QSet<QString>& seen, const QStringList& ids)
{
    for (const QString& id : ids) {
        if (!id.isEmpty() && !seen.contains(id)) {
            seen.insert(id);
            out.append(id);
        }
    }
}

}  // namespace

KLocalConfigPartialUpdateTask::KLocalConfigPartialUpdateTask(
    const QSharedPointer<KRequestContext>& context)
    : KLocalDataUpdateTask(context, PartialUpdate)
{
}

KLocalConfigPartialUpdateTask::~KLocalConfigPartialUpdateTask() = default;

void KLocalConfigPartialUpdateTask::run()
{
    if (!checkPrerequisites()) {
        return;
    }
    DiffResolveResult& diff = m_context->diffResult;
    LocalDataChanges changes =
        configChanges(std::move(diff.data), diff.i18n, std::move(diff.keyIndex),
                      versionRecordVersion(), m_context->projectId, true);
    changes.dataDeletes = diff.moduleRemovedKeys + diff.groupRemovedKeys;
    // A translation that named an item entry or a record was never stored: its removal
    // must not delete that entry.
    KLocalDataReader stored(m_context->projectId);
    TranslationKeyGuard guard(m_context->projectId, &changes.dataPuts, &stored);
    for (const QStringList* keys : {&diff.i18n.removedKeys, &diff.i18n.removedIndexKeys}) {
        for (const QString& key : *keys) {
            if (guard.collides(key)) {
                guard.warn(key);
            } else {
                changes.dataDeletes.append(key);
            }
        }
    }
    // The store applies the key-index puts before the deletions. A key this difference
    // also puts has moved to another item (a rename chain, a swap, a removed item's key
    // given to another one): deleting it would drop its new entry, so only keys that no
    // item holds any more are deleted.
    for (const QStringList* keys : {&diff.moduleRemovedIdKeys, &diff.groupRemovedIdKeys}) {
        for (const QString& key : *keys) {
            if (!changes.keyIndexPuts.contains(key)) {
                changes.keyIndexDeletes.append(key);
            }
        }
    }

    ChangeNotice notice;
    notice.kind = ChangeNotice::ConfigChanged;
    QSet<quint64> held;
    if (!m_context->idsRequest.filters.isEmpty()) {
        held = heldIds(m_context->projectId);
    }
    QSet<quint64> answered;
    for (qint64 id : m_context->idsResponse.ids) {
        answered.insert(static_cast<quint64>(id));
    }
    if (!held.isEmpty() && !answered.isEmpty() && held != answered) {
        notice.kind = ChangeNotice::IdsChanged;
        QSet<QString> seen;
        appendChangedIds(notice.ids, seen, diff.moduleIds);
        appendChangedIds(notice.ids, seen, diff.groupIds);
    }
    if (!m_writer->partialUpdate(changes, idsMap(), notice)) {
        finishRefused("KLocalConfigPartialUpdateTask::run");
    }
}
