// Process-wide relay of store completions: the store calls back on its own thread, the
// callback emits here, and every writer receives the signal through a queued connection
// in its own thread and keeps those of its project.
#pragma once

#include "manager/kpellixproject.h"

#include <QObject>

class AsyncNotifier : public QObject
{
    Q_OBJECT
public:
    // Created on first use, lives until process exit.
    static AsyncNotifier* instance();

signals:
    void asyncWriteFinished(KPellixProject project, bool ok, int error);

private:
    AsyncNotifier();
};
