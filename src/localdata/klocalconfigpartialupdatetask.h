// Writes a merged diff: puts and deletions in the data and key index stores, the new
// ids, and tells the host which item ids changed when the applicable ids changed.
#pragma once

#include "localdata/klocaldataupdatetask.h"

class KLocalConfigPartialUpdateTask : public KLocalDataUpdateTask
{
    Q_OBJECT
public:
    explicit KLocalConfigPartialUpdateTask(const QSharedPointer<KRequestContext>& context);
    ~KLocalConfigPartialUpdateTask() override;

    // Pool thread: hands the write over; the task finishes when the store completes.
    void run() override;
};
