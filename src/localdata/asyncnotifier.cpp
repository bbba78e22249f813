/*
 * Registers the signal's project type before queued connections can need it.
 */
#include "localdata/asyncnotifier.h"

AsyncNotifier::AsyncNotifier()
{
    registerPellixProjectMetaType();
}

AsyncNotifier* AsyncNotifier::instance()
{
    static AsyncNotifier notifier;
    return &notifier;
}
