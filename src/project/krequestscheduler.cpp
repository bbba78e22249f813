#include "krequestscheduler.h"

#include <QTimer>

KRequestScheduler::KRequestScheduler() : m_timer(std::make_unique<QTimer>())
{
    m_timer->setSingleShot(true);
    connect(m_timer.get(), &QTimer::timeout, this, [this]() { emit requestScheduled(); });
}

KRequestScheduler::~KRequestScheduler() = default;

void KRequestScheduler::schedule(int intervalMs)
{
    m_timer->stop();
    // QTimer refuses a negative interval and would stay idle, which would end the
    // project's scheduling for good; fire at once instead.
    m_timer->start(intervalMs < 0 ? 0 : intervalMs);
}

bool KRequestScheduler::isScheduled() const
{
    return m_timer->isActive();
}

int KRequestScheduler::remainingTimeMs() const
{
    return m_timer->remainingTime();
}
