/*
 * Formats each posted event, appends it to a file opened on first use, and then passes the event
 * to an observer. One mutex guards the path, the descriptor, the refusal flag and the observer.
 * The line is built before the lock is taken; logging and the observer call follow its release.
 * While no path is set, posting stops early, so the observer is not called either.
 */
#include "kdcinfocimpl.h"

#include <khost/logging/klogsink.h>

#include <khost/khostfiles.h>

#include <cerrno>

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

#include <unistd.h>

namespace applib {

KDcInfoCImpl::~KDcInfoCImpl()
{
    setFile(QString());
}

void KDcInfoCImpl::setFile(const QString& path)
{
    std::lock_guard<std::mutex> locker(m_mutex);
    if (m_fd >= 0)
        ::close(m_fd);
    // A negative descriptor makes the next event open the new path.
    m_fd = -1;
    m_refusalLogged = false;
    m_path = path;
}

QByteArray KDcInfoCImpl::eventLine(const QString& event, const QMap<QString, QString>& fields,
                                   int probability, qint64 timeMs)
{
    QJsonObject fieldObject;
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
        fieldObject.insert(it.key(), it.value());
    QJsonObject object;
    object.insert(QStringLiteral("name"), event);
    object.insert(QStringLiteral("fields"), fieldObject);
    object.insert(QStringLiteral("probability"), probability);
    object.insert(QStringLiteral("time"), static_cast<double>(timeMs));
    // Compact output holds no raw line break, since JSON escapes those inside strings, so the
    // appended one alone ends the record.
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

void KDcInfoCImpl::postGeneralEvent(const QString& event, const QMap<QString, QString>& fields,
                                    uint, uint, KDcProbability probability)
{
    const QByteArray line = eventLine(event, fields, static_cast<int>(probability),
                                      QDateTime::currentMSecsSinceEpoch());
    std::function<void(const QString&, const QMap<QString, QString>&)> observer;
    QString refused;
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        if (m_path.isEmpty())
            return;
        if (m_fd < 0) {
            m_fd = khost::files::openPrivateAppend(m_path);
            // errno has to be read right after the open, before another call can change it. Other
            // open failures stay silent, and the next event tries again because m_fd is still
            // negative.
            if (m_fd < 0 && errno == ELOOP && !m_refusalLogged) {
                m_refusalLogged = true;
                refused = m_path;
            }
        }
        if (m_fd >= 0)
            khost::files::writeAll(m_fd, line);
        // Copied under the lock so that setObserver() may replace the member while the copy runs.
        observer = m_observer;
    }
    if (!refused.isEmpty())
        KLogSink::instance().write(
            KLogSink::Warning, QStringLiteral("khost"),
            QStringLiteral("refusing to write the events file %1: it is a "
                           "symbolic link or not a plain file; events are dropped")
                .arg(refused));
    if (observer)
        observer(event, fields);
}

void KDcInfoCImpl::setObserver(
    std::function<void(const QString&, const QMap<QString, QString>&)> observer)
{
    std::lock_guard<std::mutex> locker(m_mutex);
    m_observer = std::move(observer);
}

}  // namespace applib
