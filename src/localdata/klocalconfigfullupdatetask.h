// Writes a resolved full document: replaces the project's data, key index and ids stores
// in one request.
#pragma once

#include "localdata/klocaldataupdatetask.h"

class KLocalConfigFullUpdateTask : public KLocalDataUpdateTask
{
    Q_OBJECT
public:
    explicit KLocalConfigFullUpdateTask(const QSharedPointer<KRequestContext>& context);
    ~KLocalConfigFullUpdateTask() override;

    // Pool thread: hands the write over; the task finishes when the store completes.
    void run() override;
};
