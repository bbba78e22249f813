// Writes only the ids of the client's filter set (the configuration is unchanged).
#pragma once

#include "localdata/klocaldataupdatetask.h"

class KLocalIdsPartialUpdateTask : public KLocalDataUpdateTask
{
    Q_OBJECT
public:
    explicit KLocalIdsPartialUpdateTask(const QSharedPointer<KRequestContext>& context);
    ~KLocalIdsPartialUpdateTask() override;

    // Pool thread: hands the write over; the task finishes when the store completes.
    void run() override;
};
