// One project's notify record shared with the other host processes: written when this
// process has news, watched for changes made by the others, which are signalled as
// requestTimeUpdated / configUpdated. Lives on the main thread; the setters run on pool
// threads.
#pragma once

#include "ipc/knotifydata.h"

#include <QObject>

#include <mutex>

class KCrossProcessNotify;

class KInterProcessNotify : public QObject
{
    Q_OBJECT
public:
    // Main thread. Reads the stored record and starts watching the channel.
    explicit KInterProcessNotify(qint64 projectId);
    // Stops the channel, waiting for a change being delivered.
    ~KInterProcessNotify() override;

    qint64 projectId() const { return m_projectId; }

    // Any thread.
    KNotifyData readNotifyData() const;
    void writeNotifyData(const KNotifyData& data);
    void setNotifyData(const KNotifyData& data);
    void setNextRequestTime(qint64 nextRequestTime);
    void setNextRequestTimeAndIdsUpdateTime(qint64 nextRequestTime, qint64 idsUpdateTime);

    // The record this process last read or wrote. Any thread.
    KNotifyData cachedNotifyData() const;

signals:
    // Another process changed only the next request time.
    void requestTimeUpdated(qint64 nextRequestTime);
    // Another process changed the data version or the ids update time.
    void configUpdated(qint64 nextRequestTime);

public slots:
    // Main thread, on every change of the channel. Always true.
    bool onNotifyChangeInternal();

private:
    void writeRecord(const KNotifyData& data) const;

    const qint64 m_projectId;
    // Guards the cached record, and makes "read stored, update cache, write" of a
    // setter and "read stored, compare, update cache" of the change handler single
    // steps against each other: a handler running between a setter's cache update and
    // its write would otherwise take the old record back into the cache and then report
    // this process's own write as another process's change.
    mutable std::mutex m_mutex;
    KNotifyData m_cached;
    KCrossProcessNotify* m_channel = nullptr;  // child object
};
