// KRequestScheduler: the single-shot timer that tells a project when its next scheduled
// request is due. Main thread.
#pragma once

#include <QObject>
#include <memory>

class QTimer;

class KRequestScheduler : public QObject
{
    Q_OBJECT
public:
    KRequestScheduler();
    ~KRequestScheduler() override;

    // (Re)arms the timer: requestScheduled() follows once, intervalMs later, unless
    // schedule() is called again first. A negative interval counts as 0.
    void schedule(int intervalMs);

    bool isScheduled() const;
    // Time left until the pending shot, -1 when none is pending.
    int remainingTimeMs() const;

signals:
    void requestScheduled();

private:
    std::unique_ptr<QTimer> m_timer;
};
