#include "ipc/kcrossprocessnotify.h"

KCrossProcessNotify::KCrossProcessNotify(const QString& name, QObject* parent)
    : QObject(parent), m_name(name)
{
}

KCrossProcessNotify::~KCrossProcessNotify() = default;

void KCrossProcessNotify::start() {}
