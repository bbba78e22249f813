// The reference host's per-project shared-data object, in-process: a taken flag with
// waiting takers, and the kind of the change under way. Ending a write drops the host's
// cached module data of the project (KOrlix), so that readers in this process see the
// data just written. Thread-safe; take and endWrite may come from different threads.
// (std::mutex rather than QMutex: the pthread-based lock is visible to ThreadSanitizer.)
#pragma once

#include <applib/kipellixshareddata.h>

#include <condition_variable>
#include <mutex>

namespace applib {

class KPellixSharedDataImpl : public KIPellixSharedData
{
public:
    explicit KPellixSharedDataImpl(qint64 projectId);

    bool isTaken() override;
    bool take(int waitMs) override;
    void endWrite() override;
    void setChangeKind(int kind, const QStringList& ids = QStringList()) override;
    int changeKind() override;
    QStringList changedIds();
    qint64 projectId() const { return m_projectId; }

private:
    const qint64 m_projectId;
    std::mutex m_mutex;
    std::condition_variable m_freed;
    bool m_taken = false;
    int m_kind = 0;
    QStringList m_ids;
};

}  // namespace applib
