#include "localdata/klocalconfigfullupdatetask.h"

#include "localdata/klocaldatawriter.h"
#include "localdata/klocalupdatechanges.h"
#include "workflow/krequestcontext.h"

KLocalConfigFullUpdateTask::KLocalConfigFullUpdateTask(
    const QSharedPointer<KRequestContext>& context)
    : KLocalDataUpdateTask(context, OverwriteAll)
{
}

KLocalConfigFullUpdateTask::~KLocalConfigFullUpdateTask() = default;

void KLocalConfigFullUpdateTask::run()
{
    if (!checkPrerequisites()) {
        return;
    }
    FullResolveResult& full = m_context->fullResult;
    LocalDataChanges changes =
        configChanges(std::move(full.data), full.i18n, std::move(full.keyIndex),
                      versionRecordVersion(), m_context->projectId, false);
    ChangeNotice notice;
    notice.kind = ChangeNotice::ConfigChanged;
    if (!m_writer->overwriteAll(std::move(changes), idsMap(), notice)) {
        finishRefused("KLocalConfigFullUpdateTask::run");
    }
}
