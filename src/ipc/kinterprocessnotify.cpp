#include "ipc/kinterprocessnotify.h"

#include "ipc/kcrossprocessnotifykicimpl.h"
#include "ipc/knotifysettings.h"

namespace {
const QString NotifyValueKey = QStringLiteral("notify");
}  // namespace

KInterProcessNotify::KInterProcessNotify(qint64 projectId) : m_projectId(projectId)
{
    m_cached = readNotifyData();
    QString key;
    {
        KNotifySettings settings(m_projectId);
        key = settings.channelKey();
    }
    delete m_channel;
    m_channel = new KCrossProcessNotifyKicImpl(key, this);
    connect(m_channel, &KCrossProcessNotify::notify, this,
            &KInterProcessNotify::onNotifyChangeInternal, Qt::AutoConnection);
    m_channel->start();
    KNotifyData::registerMetaType();
}

KInterProcessNotify::~KInterProcessNotify()
{
    // Before the members go: a change being delivered finishes first.
    delete m_channel;
    m_channel = nullptr;
}

KNotifyData KInterProcessNotify::readNotifyData() const
{
    KNotifySettings settings(m_projectId);
    return KNotifyData::fromText(settings.value(NotifyValueKey).toString());
}

// The save wakes the other processes before its data sync is done (the plug-in settings
// swap the new file into place first, then sync): the record is a scheduling hint, and
// one that reaches the disk one sync after the others have read it costs nothing. A
// crash before that sync keeps the record before it.
void KInterProcessNotify::writeRecord(const KNotifyData& data) const
{
    KNotifySettings settings(m_projectId);
    settings.setValue(NotifyValueKey, data.toText());
}

void KInterProcessNotify::writeNotifyData(const KNotifyData& data)
{
    writeRecord(data);
}

void KInterProcessNotify::setNotifyData(const KNotifyData& data)
{
    // The cache is updated before the write: the write wakes this process's own channel
    // too, and the handler must find no difference.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cached = data;
    writeRecord(m_cached);
}

void KInterProcessNotify::setNextRequestTime(qint64 nextRequestTime)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const KNotifyData stored = readNotifyData();
    m_cached = KNotifyData{nextRequestTime, stored.configDataVersion, stored.idsUpdateTime};
    writeRecord(m_cached);
}

void KInterProcessNotify::setNextRequestTimeAndIdsUpdateTime(qint64 nextRequestTime,
                                                             qint64 idsUpdateTime)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const KNotifyData stored = readNotifyData();
    m_cached = KNotifyData{nextRequestTime, stored.configDataVersion, idsUpdateTime};
    writeRecord(m_cached);
}

KNotifyData KInterProcessNotify::cachedNotifyData() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_cached;
}

bool KInterProcessNotify::onNotifyChangeInternal()
{
    enum class Change
    {
        None,
        RequestTime,
        Config
    };
    Change change = Change::None;
    KNotifyData stored;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        stored = readNotifyData();
        if (stored == m_cached)
            return true;
        change = stored.configDataVersion == m_cached.configDataVersion &&
                         stored.idsUpdateTime == m_cached.idsUpdateTime
                     ? Change::RequestTime
                     : Change::Config;
        m_cached = stored;
    }
    // Emitted after the cache update and outside the mutex, so that a receiver may call
    // the setters directly.
    if (change == Change::RequestTime)
        emit requestTimeUpdated(stored.nextRequestTime);
    else
        emit configUpdated(stored.nextRequestTime);
    return true;
}
