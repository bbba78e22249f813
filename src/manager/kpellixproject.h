// The project id as it appears in signal and slot signatures: a signed 64-bit integer.
#pragma once

#include <QMetaType>
#include <QtGlobal>

using KPellixProject = qint64;

// Registers the name for queued connections; safe to call from any thread, repeatedly.
inline void registerPellixProjectMetaType()
{
    qRegisterMetaType<KPellixProject>("KPellixProject");
}
