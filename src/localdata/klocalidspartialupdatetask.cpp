#include "localdata/klocalidspartialupdatetask.h"

#include "localdata/klocaldatawriter.h"
#include "workflow/krequestcontext.h"

KLocalIdsPartialUpdateTask::KLocalIdsPartialUpdateTask(
    const QSharedPointer<KRequestContext>& context)
    : KLocalDataUpdateTask(context, OverwriteIdsOnly)
{
}

KLocalIdsPartialUpdateTask::~KLocalIdsPartialUpdateTask() = default;

void KLocalIdsPartialUpdateTask::run()
{
    if (!checkPrerequisites()) {
        return;
    }
    ChangeNotice notice;
    notice.kind = ChangeNotice::ConfigChanged;
    // A refused write brings no completion from the store, so the task has to be finished here.
    if (!m_writer->overwriteIdsOnly(idsMap(), notice)) {
        finishRefused("KLocalIdsPartialUpdateTask::run");
    }
}
